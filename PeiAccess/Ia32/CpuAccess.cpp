/** @file
  IA-32 forms of the CPU and memory primitives.
**/
#include "CpuAccess.h"

struct __attribute__((packed)) IA32_PSEUDO_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};

UINTN ReadIdtBase(VOID) {
  IA32_PSEUDO_DESCRIPTOR Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}

UINT8 ReadPhysical8(IN UINTN Address) {
  return *(volatile CONST UINT8 *)Address;
}

UINT16 ReadPhysical16(IN UINTN Address) {
  return *(volatile CONST UINT16 *)Address;
}
