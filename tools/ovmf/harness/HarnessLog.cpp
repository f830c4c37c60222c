/** @file
  The debug console writer and the exit device.
**/
#include "HarnessLog.h"

#include "PortIo.h"

#define DEBUG_CONSOLE_PORT 0x402
#define EXIT_DEVICE_PORT 0xF4

VOID LogText(IN CONST char *Text) {
  for (; *Text != '\0'; Text++) {
    OutByte(DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

// Nibble must be 0 to 15, as nothing masks it here; 11 gives 'a' + 1, which is 'b'.
static VOID LogDigit(IN UINT32 Nibble) {
  OutByte(DEBUG_CONSOLE_PORT, (UINT8)(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10));
}

VOID LogHex(IN UINT32 Value) {
  BOOLEAN Started = FALSE;
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    UINT32 Nibble = (Value >> Shift) & 0xF;
    // Leading zeros are dropped but inner ones kept, so 0x402 prints as 402; the Shift == 0 test
    // makes zero print one digit.
    if (Nibble != 0 || Started || Shift == 0) {
      LogDigit(Nibble);
      Started = TRUE;
    }
  }
}

VOID LogBytes(IN CONST UINT8 *Bytes, IN UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    // Both digits are written even when zero, so 0x0A gives 0a and byte boundaries stay fixed.
    LogDigit(Bytes[Index] >> 4);
    LogDigit(Bytes[Index] & 0xF);
  }
}

VOID LogBegin(IN CONST char *Event) {
  LogText("scp: ");
  LogText(Event);
}

VOID LogField(IN CONST char *Key, IN UINT32 Value) {
  LogText(" ");
  LogText(Key);
  LogText("=");
  LogHex(Value);
}

VOID LogEnd(VOID) {
  LogText("\n");
}

VOID LogFault(IN CONST char *Text) {
  LogBegin("fault ");
  LogText(Text);
  LogEnd();
}

VOID ExitQemu(VOID) {
  // Any value ends QEMU; 0 makes its exit status 1, which the host expects.
  OutByte(EXIT_DEVICE_PORT, 0);
  // Keeps the noreturn promise should the port write return; an NMI can still wake hlt, hence the
  // loop.
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}
