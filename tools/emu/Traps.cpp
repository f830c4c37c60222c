#include "Traps.h"

#include "LittleEndian.h"

namespace emu {

namespace {
constexpr unsigned kOutEnd = 5; // the OUT's end within the stub
// The jump through the resume cell, in a block of its own: an engine that
// stops after the OUT leaves EIP at a block's start, and stopped inside
// the block that jumps through the cell it would leave EIP at the stub's.
constexpr unsigned kHold = 7;
} // namespace

const char *TrapName(Trap trap) {
  const std::optional<pei::Service> service = TrappedService(trap);
  // The table's names are literals, so NUL-terminated.
  if (service)
    return pei::Info(*service).name.data();
  return trap == Trap::OwnerReturn ? "owner return" : "return";
}

GuestAddress TrapHold(Trap trap) {
  return TrapAddress(trap) + kHold;
}

std::array<std::uint8_t, kTrapStubSize> TrapStub(Trap trap) {
  const std::uint16_t port = kTrapPortBase + static_cast<std::uint16_t>(trap);
  const auto port_bytes = le::Bytes<2>(port);
  const auto cell = le::Bytes<4>(TrapResumeCell(trap));
  return {0x66, 0xBA,    port_bytes[0], port_bytes[1], 0xEE,    0xEB, 0x00, 0xFF,
          0x25, cell[0], cell[1],       cell[2],       cell[3], 0xCC, 0xCC, 0xCC};
}

namespace {

std::optional<Trap> PortTrap(std::uint16_t port) {
  if (port < kTrapPortBase || unsigned{port} - kTrapPortBase >= kTrapCount)
    return std::nullopt;
  return static_cast<Trap>(port - kTrapPortBase);
}

} // namespace

std::optional<Trap> TrapFromPort(std::uint16_t port, GuestAddress eip) {
  const std::optional<Trap> trap = PortTrap(port);
  if (!trap || (eip != TrapAddress(*trap) + kOutEnd && eip != TrapHold(*trap)))
    return std::nullopt;
  return trap;
}

std::optional<Trap> TrapFromPortInBlock(std::uint16_t port, GuestAddress block) {
  const std::optional<Trap> trap = PortTrap(port);
  if (!trap || block != TrapAddress(*trap))
    return std::nullopt;
  return trap;
}

} // namespace emu
