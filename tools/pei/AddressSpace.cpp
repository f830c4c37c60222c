#include "AddressSpace.h"

#include <array>

namespace pei {

std::optional<std::uint64_t> AddressSpace::ReadUint(Address address, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (size == 0 || size > bytes.size() || !Read(address, std::span(bytes.data(), size))) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    value |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return value;
}

bool AddressSpace::WriteUint(Address address, std::uint64_t value, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (size == 0 || size > bytes.size()) {
    return false;
  }
  for (unsigned i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return Write(address, std::span<const std::uint8_t>(bytes.data(), size));
}

} // namespace pei
