/** @file
  The two symbols the compiler may call for structure copies and clears.
**/
#include "PiPei.h"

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
}
