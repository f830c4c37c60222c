#include "Machine.h"

namespace emu {

Snapshot Machine::Save(std::span<const Range> ranges) {
  Snapshot snapshot;
  snapshot.registers = GetRegisters();
  for (const Range &range : ranges) {
    std::vector<std::uint8_t> bytes(range.size);
    if (Read(range.begin, bytes))
      snapshot.memory.emplace_back(range.begin, std::move(bytes));
  }
  return snapshot;
}

void Machine::Restore(const Snapshot &snapshot) {
  SetRegisters(snapshot.registers);
  for (const auto &[address, bytes] : snapshot.memory)
    Write(address, bytes);
}

std::optional<std::uint32_t> Machine::ReadU32(GuestAddress address) {
  std::uint8_t bytes[4];
  if (!Read(address, bytes))
    return std::nullopt;
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool Machine::WriteU32(GuestAddress address, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return Write(address, bytes);
}

} // namespace emu
