/*
 * Builds word access and comparison on the engine's own Read and Write, so an engine need not
 * supply them.
 */
#include "Machine.h"

#include <algorithm>
#include <vector>

#include "LittleEndian.h"

namespace emu {

std::optional<std::uint32_t> Machine::ReadU32(GuestAddress address) {
  std::array<std::uint8_t, 4> bytes;
  if (!Read(address, bytes))
    return std::nullopt;
  return le::Read32(bytes);
}

// Copies the whole range before comparing, so one unmapped byte gives nothing even where an
// earlier byte differs.
std::optional<std::size_t> Machine::Mismatch(GuestAddress address,
                                             std::span<const std::uint8_t> expected) {
  std::vector<std::uint8_t> bytes(expected.size());
  if (!Read(address, bytes))
    return std::nullopt;
  return static_cast<std::size_t>(
      std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin());
}

bool Machine::WriteU32(GuestAddress address, std::uint32_t value) {
  return Write(address, le::Bytes<4>(value));
}

} // namespace emu
