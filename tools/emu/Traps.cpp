#include "Traps.h"

namespace emu {

namespace {
constexpr unsigned kOutEnd = 5; // the OUT's end within the stub
}

const char *TrapName(Trap trap) {
  const std::optional<pei::Service> service = TrappedService(trap);
  // The table's names are literals, so NUL-terminated.
  if (service)
    return pei::Info(*service).name.data();
  return trap == Trap::OwnerReturn ? "owner return" : "return";
}

std::array<std::uint8_t, kTrapStubSize> TrapStub(Trap trap) {
  const std::uint16_t port = kTrapPortBase + static_cast<std::uint16_t>(trap);
  return {
      0x66, 0xBA, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8), 0xEE, 0xEB,
      0xFE, 0x90};
}

std::optional<Trap> TrapFromPort(std::uint16_t port, GuestAddress eip) {
  if (port < kTrapPortBase || unsigned{port} - kTrapPortBase >= kTrapCount)
    return std::nullopt;
  const Trap trap = static_cast<Trap>(port - kTrapPortBase);
  if (eip != TrapAddress(trap) + kOutEnd)
    return std::nullopt;
  return trap;
}

} // namespace emu
