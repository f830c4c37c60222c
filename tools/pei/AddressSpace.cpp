/*
 * Builds integer access of 1 to 8 bytes on the virtual Read and Write, going through a local
 * 8-byte buffer and refusing other sizes before memory is touched.
 */
#include "AddressSpace.h"

#include <array>

#include "LittleEndian.h"

namespace pei {

std::optional<std::uint64_t> AddressSpace::ReadUint(Address address, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (size == 0 || size > bytes.size() || !Read(address, std::span(bytes.data(), size))) {
    return std::nullopt;
  }
  // Bytes 78 56 34 12 read with size 4 give 0x12345678.
  return le::Read(std::span(bytes.data(), size));
}

bool AddressSpace::WriteUint(Address address, std::uint64_t value, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (size == 0 || size > bytes.size()) {
    return false;
  }
  le::Write(std::span(bytes.data(), size), value);
  return Write(address, std::span<const std::uint8_t>(bytes.data(), size));
}

} // namespace pei
