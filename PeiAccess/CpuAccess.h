/** @file
  The only primitives that differ between the IA-32 image and the host
  build: reading the IDT base, and 8- and 16-bit reads of a physical
  address. Everything above them is one source.
**/
#ifndef CPU_ACCESS_H_
#define CPU_ACCESS_H_

#include "PiPei.h"

/**
  Reads the interrupt descriptor table register.

  @return The base address the IDTR holds.
**/
UINTN ReadIdtBase(VOID);

/**
  Reads one byte of physical memory in a single access, never merged with
  another read or repeated.

  @param[in]  Address  The physical address to read.

  @return The byte at Address.
**/
UINT8 ReadPhysical8(IN UINTN Address);

/**
  Reads a 16-bit little-endian word of physical memory in a single access,
  never split, merged with another read or repeated.

  @param[in]  Address  The physical address of the word's low byte.

  @return The word at Address.
**/
UINT16 ReadPhysical16(IN UINTN Address);

#endif
