// How guest code hands control to the host: every service slot, and every
// return from a call into the image, points at a stub of its own in the
// trap page that writes to an I/O port. Both engines stop on port output
// (Unicorn through its OUT hook, KVM through an I/O exit).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "GuestLayout.h"

namespace emu {

enum class Trap : std::uint16_t {
  Return, // a call into the image came back
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  AllocatePool,
  GetVariable,
  Set8,
  SetPtr,
  SetBool,
  ReadRegister,
  // A function that owns a published stack buffer returned (its return
  // cell was pointed here; see PublishedBuffers).
  OwnerReturn,
  Count,
};

inline constexpr std::uint16_t kTrapPortBase = 0xE000;
inline constexpr unsigned kTrapStubSize = 8;

const char *TrapName(Trap trap);

inline GuestAddress TrapAddress(Trap trap) {
  return layout::kTrapPage.begin + kTrapStubSize * static_cast<unsigned>(trap);
}

// mov dx, port; out dx, al; jmp $ -- the jump only holds the guest until
// the engine has stopped.
std::array<std::uint8_t, kTrapStubSize> TrapStub(Trap trap);

// The trap a port write at `eip` (just past the OUT) signals, if it came
// from a stub and nowhere else.
std::optional<Trap> TrapFromPort(std::uint16_t port, GuestAddress eip);

} // namespace emu
