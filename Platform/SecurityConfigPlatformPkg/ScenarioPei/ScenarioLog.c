/** @file
  The run's log on the debug console (port 0x402) and QEMU's exit device.
  Numbers are hexadecimal without a prefix, byte strings lowercase hex.
**/
#include <Library/IoLib.h>

#include "ScenarioPei.h"

#define DEBUG_CONSOLE_PORT  0x402

VOID
LogText (
  IN CONST CHAR8  *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    IoWrite8 (DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

STATIC
VOID
LogDigit (
  IN UINT32  Nibble
  )
{
  IoWrite8 (DEBUG_CONSOLE_PORT, (UINT8)(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10));
}

VOID
LogHex (
  IN UINT32  Value
  )
{
  BOOLEAN  Started;
  /* Signed, because the loop in LogHex ends when Shift reaches -4. */
  INTN     Shift;
  UINT32   Nibble;

  Started = FALSE;
  for (Shift = 28; Shift >= 0; Shift -= 4) {
    Nibble = (Value >> Shift) & 0xF;
    /* Leading zeros are skipped, but the last digit is always written: 0x402 gives "402" and 0
       gives "0". */
    if ((Nibble != 0) || Started || (Shift == 0)) {
      LogDigit (Nibble);
      Started = TRUE;
    }
  }
}

/* Writes two digits per byte in memory order, keeping leading zeros, so 0x0A gives "0a". */
VOID
LogBytes (
  IN CONST UINT8  *Bytes,
  IN UINTN        Size
  )
{
  UINTN  Index;

  for (Index = 0; Index < Size; Index++) {
    LogDigit (Bytes[Index] >> 4);
    LogDigit (Bytes[Index] & 0xF);
  }
}

/* Opens a line that the caller must close with LogEnd; fields added between the two land on the
   same line. */
VOID
LogBegin (
  IN CONST CHAR8  *Event
  )
{
  LogText ("scp: ");
  LogText (Event);
}

VOID
LogField (
  IN CONST CHAR8  *Key,
  IN UINT32       Value
  )
{
  LogText (" ");
  LogText (Key);
  LogText ("=");
  LogHex (Value);
}

VOID
LogEnd (
  VOID
  )
{
  LogText ("\n");
}

VOID
LogFault (
  IN CONST CHAR8  *Text
  )
{
  /* The trailing space separates the event from the free text. */
  LogBegin ("fault ");
  LogText (Text);
  LogEnd ();
}
