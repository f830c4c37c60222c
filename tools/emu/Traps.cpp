#include "Traps.h"

namespace emu {

namespace {
constexpr unsigned kOutEnd = 5; // the OUT's end within the stub
}

const char *TrapName(Trap trap) {
  switch (trap) {
  case Trap::Return:
    return "return";
  case Trap::InstallPpi:
    return "InstallPpi";
  case Trap::LocatePpi:
    return "LocatePpi";
  case Trap::NotifyPpi:
    return "NotifyPpi";
  case Trap::AllocatePool:
    return "AllocatePool";
  case Trap::GetVariable:
    return "GetVariable";
  case Trap::Set8:
    return "Set8";
  case Trap::SetPtr:
    return "SetPtr";
  case Trap::SetBool:
    return "SetBool";
  case Trap::ReadRegister:
    return "ReadRegister";
  case Trap::OwnerReturn:
    return "owner return";
  case Trap::Count:
    break;
  }
  return "?";
}

std::array<std::uint8_t, kTrapStubSize> TrapStub(Trap trap) {
  const std::uint16_t port = kTrapPortBase + static_cast<std::uint16_t>(trap);
  return {
      0x66, 0xBA, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8), 0xEE, 0xEB,
      0xFE, 0x90};
}

std::optional<Trap> TrapFromPort(std::uint16_t port, GuestAddress eip) {
  if (port < kTrapPortBase || unsigned{port} - kTrapPortBase >= static_cast<unsigned>(Trap::Count))
    return std::nullopt;
  const Trap trap = static_cast<Trap>(port - kTrapPortBase);
  if (eip != TrapAddress(trap) + kOutEnd)
    return std::nullopt;
  return trap;
}

} // namespace emu
