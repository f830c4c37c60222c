/** @file
  The only primitives that differ between the IA-32 image and the host
  build: reading the IDT base, and 8- and 16-bit reads of a physical
  address. Everything above them is one source.
**/
#ifndef CPU_ACCESS_H_
#define CPU_ACCESS_H_

#include "PiPei.h"

/// Base address held in the interrupt descriptor table register.
UINTN ReadIdtBase(VOID);

/// One access of exactly the given width, never merged or repeated.
UINT8 ReadPhysical8(IN UINTN Address);
UINT16 ReadPhysical16(IN UINTN Address);

#endif
