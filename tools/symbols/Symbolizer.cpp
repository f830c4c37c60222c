/*
 * Finds the function range holding an address by binary search, and turns linkage names and
 * locations into display text.
 */
#include "Symbolizer.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include <fmt/format.h>

namespace symbols {

const FunctionRange *FunctionContaining(const std::vector<FunctionRange> &functions,
                                        std::uint64_t address) {
  // This gives the first function beginning after the address, so its predecessor is the
  // candidate. With [0x10,0x20) and [0x30,0x40), 0x25 steps back to the first range and fails its
  // end check.
  auto it = std::upper_bound(functions.begin(), functions.end(), address,
                             [](std::uint64_t a, const FunctionRange &f) { return a < f.begin; });
  if (it == functions.begin())
    return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

std::string DisplayName(const std::string &linkage) {
  int status = 0;
  // The demangler allocates its result with malloc, so std::free must release it.
  std::unique_ptr<char, void (*)(void *)> text(
      abi::__cxa_demangle(linkage.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !text)
    return linkage;
  const std::string plain = text.get();
  // Without a parenthesis, find returns npos and substr keeps the whole name.
  return plain.substr(0, plain.find('('));
}

std::string LocationText(const Location &location) {
  std::string text = location.inlined ? fmt::format("{} in {}+{:#x}", location.function,
                                                    location.symbol, location.offset)
                                      : fmt::format("{}+{:#x}", location.symbol, location.offset);
  if (!location.file.empty())
    text += fmt::format(" ({}:{})", location.file, location.line);
  return text;
}

} // namespace symbols
