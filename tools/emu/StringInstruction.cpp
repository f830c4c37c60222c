/*
 * Skips prefixes in any order until the first other byte, which is taken as the opcode and decides
 * the answer.
 */
#include "StringInstruction.h"

namespace emu {

bool IsRepeatedString(std::span<const std::uint8_t> bytes) {
  bool repeated = false;
  for (std::uint8_t b : bytes) {
    switch (b) {
    case 0xF2:
    case 0xF3:
      repeated = true;
      continue;
    case 0x26: // segment overrides, operand and address size, lock
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
      continue;
    default:
      break;
    }
    // A8 and A9, between the last two ranges, are TEST.
    const bool string =
        (b >= 0x6C && b <= 0x6F) || (b >= 0xA4 && b <= 0xA7) || (b >= 0xAA && b <= 0xAF);
    return repeated && string;
  }
  return false;
}

} // namespace emu
