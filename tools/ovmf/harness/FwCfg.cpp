/** @file
  fw_cfg: a 16-bit selector write to port 0x510, then byte reads from 0x511.
  The directory (selector 0x19) is a big-endian count followed by 64-byte
  entries: size (BE32), selector (BE16), reserved, 56-byte name.
**/
#include "FwCfg.h"

#include "PortIo.h"

#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_FILE_DIR 0x19
#define FW_CFG_NAME_SIZE 56

static UINT32 ReadBe(IN UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Value = (Value << 8) | InByte(FW_CFG_DATA_PORT);
  }
  return Value;
}

BOOLEAN FwCfgFind(IN CONST char *Name, OUT UINT16 *Selector, OUT UINT32 *Size) {
  OutWord(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  UINT32 Count = ReadBe(4);
  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    UINT32 EntrySize = ReadBe(4);
    UINT16 EntrySelector = (UINT16)ReadBe(2);
    (VOID) ReadBe(2);
    BOOLEAN Same = TRUE;
    BOOLEAN Ended = FALSE;
    for (UINTN Index = 0; Index < FW_CFG_NAME_SIZE; Index++) {
      char Got = (char)InByte(FW_CFG_DATA_PORT);
      char Want = Ended ? '\0' : Name[Index];
      if (Want == '\0') {
        Ended = TRUE;
      }
      if (Got != Want) {
        Same = FALSE;
      }
    }
    if (Same) {
      *Selector = EntrySelector;
      *Size = EntrySize;
      return TRUE;
    }
  }
  return FALSE;
}

VOID FwCfgRead(IN UINT16 Selector, OUT UINT8 *Buffer, IN UINT32 Size) {
  OutWord(FW_CFG_SELECTOR_PORT, Selector);
  for (UINT32 Index = 0; Index < Size; Index++) {
    Buffer[Index] = InByte(FW_CFG_DATA_PORT);
  }
}
