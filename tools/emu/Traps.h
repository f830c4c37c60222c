// How guest code hands control to the host: every service slot, and every
// return from a call into the image, points at a stub of its own in the
// trap page that writes to an I/O port. Both engines stop on port output
// (Unicorn through its OUT hook, KVM through an I/O exit).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "GuestLayout.h"
#include "Services.h"

namespace emu {

// Stub 0 signals that a call into the image came back; stub 1 + s serves
// service s of the service table; the last one, that a function owning a
// published stack buffer returned (its return cell was pointed there; see
// PublishedBuffers).
enum class Trap : std::uint16_t { Return = 0, OwnerReturn = 1 + pei::kServiceCount };

inline constexpr unsigned kTrapCount = 2 + pei::kServiceCount;
static_assert(layout::kTrapResumeCells + 4 * kTrapCount <= layout::kTables.end());

constexpr Trap ServiceTrap(pei::Service service) {
  return static_cast<Trap>(1 + static_cast<unsigned>(service));
}

constexpr std::optional<pei::Service> TrappedService(Trap trap) {
  if (trap == Trap::Return || trap == Trap::OwnerReturn)
    return std::nullopt;
  return static_cast<pei::Service>(static_cast<unsigned>(trap) - 1);
}

inline constexpr std::uint16_t kTrapPortBase = 0xE000;
inline constexpr unsigned kTrapStubSize = 16;

// "return", "owner return", or the service's name.
const char *TrapName(Trap trap);

inline GuestAddress TrapAddress(Trap trap) {
  return layout::kTrapPage.begin + kTrapStubSize * static_cast<unsigned>(trap);
}

// Where the stub of `trap` goes on after its port write: a cell in the
// read-only tables, so the guest cannot aim it. An engine that serves a
// trap in place, without stopping, goes on wherever the host put there;
// one that stops finds the stub held at the jump through it (TrapHold).
inline GuestAddress TrapResumeCell(Trap trap) {
  return layout::kTrapResumeCells + 4 * static_cast<unsigned>(trap);
}
// The jump's own address: what the resume cell holds while no trap is
// being served in place, so a guest that goes on before the engine stops
// stays at the stub.
GuestAddress TrapHold(Trap trap);

// mov dx, port; out dx, al; jmp $+2; jmp [TrapResumeCell(trap)]
std::array<std::uint8_t, kTrapStubSize> TrapStub(Trap trap);

// The trap a port write at `eip` (just past the OUT, or held where the stub
// waits) signals, if it came from a stub and nowhere else.
std::optional<Trap> TrapFromPort(std::uint16_t port, GuestAddress eip);
// The same for an engine that knows only the block of code that wrote to
// the port: a stub's block starts at the stub.
std::optional<Trap> TrapFromPortInBlock(std::uint16_t port, GuestAddress block);

} // namespace emu
