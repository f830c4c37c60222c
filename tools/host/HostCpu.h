// The host's side of the module's CPU and memory primitives: the IDT base
// and the physical reads are answered from the model bound to this thread.
#pragma once

#include <cstdint>

#include "Foundation.h"

namespace host {

struct CpuState {
  std::uintptr_t idt_base = 0;
  pei::Foundation *foundation = nullptr;
};

// Binds `state` to the calling thread (nullptr unbinds).
void BindCpu(CpuState *state);

} // namespace host
