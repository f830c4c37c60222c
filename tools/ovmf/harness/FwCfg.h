/** @file
  Reading a named file from QEMU's fw_cfg device through its I/O ports.
**/
#ifndef HARNESS_FW_CFG_H_
#define HARNESS_FW_CFG_H_

#include "PiPei.h"

/// Finds Name in the fw_cfg directory. Returns FALSE when it is absent.
BOOLEAN FwCfgFind(IN CONST char *Name, OUT UINT16 *Selector, OUT UINT32 *Size);
/// Selects the item and reads its first Size bytes into Buffer.
VOID FwCfgRead(IN UINT16 Selector, OUT UINT8 *Buffer, IN UINT32 Size);

#endif
