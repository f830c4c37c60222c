// The top 16 MB of the 4 GB physical space, where the platform maps its
// flash: erased (0xFF) except where something was placed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "AddressSpace.h"

namespace pei {

class FlashWindow {
public:
  static constexpr Address kBase = 0xFF000000;
  static constexpr std::uint64_t kSize = 0x01000000;

  struct Placement {
    Address address;
    std::vector<std::uint8_t> bytes;
  };

  static bool Contains(Address address, std::uint64_t size) {
    return address >= kBase && size <= kSize && address - kBase <= kSize - size;
  }

  // False when the bytes do not fit inside the window.
  bool Place(Address address, std::span<const std::uint8_t> bytes);
  std::uint8_t Read8(Address address) const;
  std::uint16_t Read16(Address address) const;
  const std::vector<Placement> &placements() const { return placements_; }

private:
  std::vector<Placement> placements_; // later placements win
};

} // namespace pei
