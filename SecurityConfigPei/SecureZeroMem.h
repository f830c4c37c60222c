/** @file
  A zero-fill the compiler must keep even when the buffer is never read
  again: the barrier tells it the memory may still be observed.
**/
#ifndef SECURE_ZERO_MEM_H_
#define SECURE_ZERO_MEM_H_

#include "PiPei.h"

/**
  Fills a buffer with zeros, a fill the compiler keeps.

  @param[out] Buffer  The buffer to clear.
  @param[in]  Length  Its size in bytes.
**/
static inline VOID SecureZeroMem(OUT VOID *Buffer, IN UINTN Length) {
  __builtin_memset(Buffer, 0, Length);
  __asm__ volatile("" : : "r"(Buffer) : "memory");
}

#endif
