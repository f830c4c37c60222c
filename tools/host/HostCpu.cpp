#include "HostCpu.h"

#include <fmt/format.h>

#include "CpuAccess.h"

namespace host {

namespace {
thread_local CpuState *bound = nullptr;

CpuState &Bound() {
  if (bound == nullptr) {
    fmt::print(stderr, "host module build used with no PEI Foundation bound\n");
    std::abort();
  }
  return *bound;
}

// Outside the flash window nothing answers on a board; the model reads the
// bus as floating and reports the access.
std::uint16_t ReadPhysical(UINTN address, unsigned width) {
  CpuState &cpu = Bound();
  if (!pei::FlashWindow::Contains(address, width)) {
    cpu.foundation->Fault(fmt::format("{}-bit read of {:#x}, outside the flash window", width * 8,
                                      static_cast<std::uint64_t>(address)));
    return width == 1 ? 0xFF : 0xFFFF;
  }
  return width == 1 ? cpu.foundation->flash.Read8(address) : cpu.foundation->flash.Read16(address);
}
} // namespace

void BindCpu(CpuState *state) {
  bound = state;
}

} // namespace host

UINTN ReadIdtBase(VOID) {
  return host::Bound().idt_base;
}

UINT8 ReadPhysical8(IN UINTN Address) {
  return static_cast<UINT8>(host::ReadPhysical(Address, 1));
}

UINT16 ReadPhysical16(IN UINTN Address) {
  return host::ReadPhysical(Address, 2);
}
