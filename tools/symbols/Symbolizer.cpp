#include "Symbolizer.h"

#include <fmt/format.h>

namespace symbols {

std::string LocationText(const Location &location) {
  std::string text = location.inlined ? fmt::format("{} in {}+{:#x}", location.function,
                                                    location.symbol, location.offset)
                                      : fmt::format("{}+{:#x}", location.symbol, location.offset);
  if (!location.file.empty())
    text += fmt::format(" ({}:{})", location.file, location.line);
  return text;
}

} // namespace symbols
