#include "Symbolizer.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include <fmt/format.h>

namespace symbols {

std::string DisplayName(const std::string &linkage) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> text(
      abi::__cxa_demangle(linkage.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !text)
    return linkage;
  const std::string plain = text.get();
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
