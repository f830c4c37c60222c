/** @file
  Port I/O on IA-32: the debug console, fw_cfg and the exit device.
**/
#ifndef HARNESS_PORT_IO_H_
#define HARNESS_PORT_IO_H_

#include "PiPei.h"

static inline VOID OutByte(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

static inline VOID OutWord(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port));
}

static inline UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

#endif
