/** @file
  One line per event on the debug console (port 0x402), in the form the
  host decodes (tools/ovmf/HarnessLogDecode.cpp): "scp: <event> key=value...".
  Numbers are hexadecimal without a prefix, byte strings lowercase hex.
**/
#ifndef HARNESS_LOG_H_
#define HARNESS_LOG_H_

#include "PiPei.h"

VOID LogText(IN CONST char *Text);
VOID LogHex(IN UINT32 Value);
VOID LogBytes(IN CONST UINT8 *Bytes, IN UINTN Size);
/// "scp: <Event>" without the line end.
VOID LogBegin(IN CONST char *Event);
/// " <Key>=<Value in hex>"
VOID LogField(IN CONST char *Key, IN UINT32 Value);
VOID LogEnd(VOID);

/// A whole line: "scp: fault <Text>", which the host reports as a violation.
VOID LogFault(IN CONST char *Text);

/// Ends QEMU through the exit device; never returns.
[[noreturn]] VOID ExitQemu(VOID);

#endif
