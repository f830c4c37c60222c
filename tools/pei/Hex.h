// Hexadecimal digits, as scenario files and GUID text spell bytes.
#pragma once

namespace pei {

// 0..15, or -1 for a character that is not a hexadecimal digit.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace pei
