#include "Scenario.h"

#include "Utf16.h"

namespace pei {

std::u16string ToUtf16(const std::string &utf8) {
  return utf16::FromUtf8(utf8);
}

} // namespace pei
