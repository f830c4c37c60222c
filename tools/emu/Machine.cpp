#include "Machine.h"

#include "LittleEndian.h"

namespace emu {

std::optional<std::uint32_t> Machine::ReadU32(GuestAddress address) {
  std::array<std::uint8_t, 4> bytes;
  if (!Read(address, bytes))
    return std::nullopt;
  return le::Read32(bytes);
}

bool Machine::WriteU32(GuestAddress address, std::uint32_t value) {
  return Write(address, le::Bytes<4>(value));
}

} // namespace emu
