/** @file
  The few symbols the compiler and the SHA-256 objects expect from a C
  runtime. The image has no writable data: the CPU capability vector is
  constant zero, which keeps the hash on its integer path (no SSE in PEI).
**/
#include "PiPei.h"
#include "SecureZeroMem.h"

extern "C" {

VOID *memcpy(VOID *Destination, CONST VOID *Source, size_t Length) {
  VOID *Result = Destination;
  __asm__ volatile("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

VOID *memset(VOID *Buffer, int Value, size_t Length) {
  VOID *Result = Buffer;
  __asm__ volatile("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

VOID OPENSSL_cleanse(VOID *Buffer, size_t Length) {
  SecureZeroMem(Buffer, Length);
}

VOID OPENSSL_cpuid_setup(VOID) {}

// Read PC-relative by the hash code; must be zero.
extern CONST UINT32 OPENSSL_ia32cap_P[4];
CONST UINT32 OPENSSL_ia32cap_P[4] = {0, 0, 0, 0};
}
