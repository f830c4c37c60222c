// A table row's name as a test name: what gtest allows (letters, digits and
// underscores), so that a row shows by its name in ctest and in filters.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace test {

inline std::string RowName(std::string_view text) {
  std::string name(text);
  for (char &c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  }
  return name;
}

} // namespace test
