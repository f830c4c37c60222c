/*
 * Keeps its own copy of each placed range and answers reads by searching from the newest back to
 * the oldest, with no merging of overlaps.
 */
#include "FlashWindow.h"

#include <array>

#include "LittleEndian.h"

namespace pei {

bool FlashWindow::Place(Address address, std::span<const std::uint8_t> bytes) {
  if (!Contains(address, bytes.size()))
    return false;
  placements_.push_back({address, {bytes.begin(), bytes.end()}});
  return true;
}

std::uint8_t FlashWindow::Read8(Address address) const {
  for (auto p = placements_.rbegin(); p != placements_.rend(); ++p) {
    // The first comparison keeps the subtraction from wrapping below the placement's start.
    if (address >= p->address && address - p->address < p->bytes.size()) {
      return p->bytes[address - p->address];
    }
  }
  return 0xFF;
}

std::uint16_t FlashWindow::Read16(Address address) const {
  // Each byte is looked up separately, so a word may straddle two placements: a final 0x34
  // followed by erased flash reads as 0xFF34.
  const std::array<std::uint8_t, 2> bytes = {Read8(address), Read8(address + 1)};
  return le::Read16(bytes);
}

} // namespace pei
