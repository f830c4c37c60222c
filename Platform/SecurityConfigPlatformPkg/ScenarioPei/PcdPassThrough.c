/** @file
  A pass-through in front of the platform's PCD service: the module's Set8,
  SetBool and SetPtr calls go to the real service unchanged and are logged
  with what was offered and what the real service answered; everyone else's
  calls are not even looked at. Once the module is done, every token it
  wrote is read back through the real service.
**/
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "ScenarioPei.h"

// Bytes of a SetPtr buffer logged at most; a size beyond any token is not
// followed.
#define MAX_LOGGED_BYTES  4096u

STATIC
VOID
LogWrite (
  IN CONST CHAR8  *Op,
  IN UINTN        TokenNumber,
  IN EFI_STATUS   Status
  )
{
  LogBegin ("write");
  LogText (" phase=");
  LogText (gScenario.NotifyPhase ? "notify" : "entry");
  LogText (" op=");
  LogText (Op);
  LogField ("token", (UINT32)TokenNumber);
  LogField ("status", (UINT32)Status);
  if (!EFI_ERROR (Status) && (TokenNumber < 64)) {
    gScenario.WrittenTokens |= LShiftU64 (1, TokenNumber);
  }
}

STATIC
VOID
TraceByteWrite (
  IN CONST CHAR8  *Op,
  IN VOID         *ReturnAddress,
  IN UINTN        TokenNumber,
  IN UINT8        Value,
  IN EFI_STATUS   Status
  )
{
  UINT32  Args[2];

  if (TraceBegin ()) {
    Args[0] = (UINT32)TokenNumber;
    Args[1] = Value;
    TraceCall (Op, ReturnAddress, Args, 2, (UINT32)Status);
  }
}

STATIC
EFI_STATUS
EFIAPI
PassSet8 (
  IN UINTN  TokenNumber,
  IN UINT8  Value
  )
{
  EFI_STATUS  Status;

  Status = gScenario.RealPcd->Set8 (TokenNumber, Value);
  if (CalledFromModule (__builtin_return_address (0))) {
    LogWrite ("Set8", TokenNumber, Status);
    LogField ("value", Value);
    LogEnd ();
    TraceByteWrite ("Set8", __builtin_return_address (0), TokenNumber, Value, Status);
  }

  return Status;
}

STATIC
EFI_STATUS
EFIAPI
PassSetBool (
  IN UINTN    TokenNumber,
  IN BOOLEAN  Value
  )
{
  EFI_STATUS  Status;

  Status = gScenario.RealPcd->SetBool (TokenNumber, Value);
  if (CalledFromModule (__builtin_return_address (0))) {
    LogWrite ("SetBool", TokenNumber, Status);
    LogField ("value", Value);
    LogEnd ();
    TraceByteWrite ("SetBool", __builtin_return_address (0), TokenNumber, Value, Status);
  }

  return Status;
}

STATIC
EFI_STATUS
EFIAPI
PassSetPtr (
  IN UINTN      TokenNumber,
  IN OUT UINTN  *SizeOfBuffer,
  IN VOID       *Buffer
  )
{
  EFI_STATUS  Status;
  UINTN       Offered;
  UINT32      Args[3];

  if (!CalledFromModule (__builtin_return_address (0))) {
    return gScenario.RealPcd->SetPtr (TokenNumber, SizeOfBuffer, Buffer);
  }

  // What was offered, read before the service may change the size.
  Offered = SizeOfBuffer != NULL ? *SizeOfBuffer : 0;
  Status  = gScenario.RealPcd->SetPtr (TokenNumber, SizeOfBuffer, Buffer);
  LogWrite ("SetPtr", TokenNumber, Status);
  LogField ("size", (UINT32)Offered);
  if (SizeOfBuffer != NULL) {
    LogField ("left", (UINT32)*SizeOfBuffer);
  }

  if ((Buffer != NULL) && (Offered <= MAX_LOGGED_BYTES)) {
    LogText (" bytes=");
    LogBytes ((CONST UINT8 *)Buffer, Offered);
  }

  LogEnd ();
  if (TraceBegin ()) {
    TraceBefore (SizeOfBuffer, (UINT32)Offered);
    TraceAfter (SizeOfBuffer, sizeof (*SizeOfBuffer));
    TraceAfter (Buffer, Offered < TRACE_MAX_BUFFER_BYTES ? Offered : TRACE_MAX_BUFFER_BYTES);
    Args[0] = (UINT32)TokenNumber;
    Args[1] = (UINT32)(UINTN)SizeOfBuffer;
    Args[2] = (UINT32)(UINTN)Buffer;
    TraceCall ("SetPtr", __builtin_return_address (0), Args, 3, (UINT32)Status);
  }

  return Status;
}

/**
  Puts the pass-through in the real service's place. Done right before the
  module runs: the PCD PEIM reinstalls its own service when the core runs it
  again from memory, which would otherwise undo the pass-through.
**/
BOOLEAN
WrapPcdService (
  VOID
  )
{
  EFI_PEI_PPI_DESCRIPTOR  *Old;
  VOID                    *Interface;

  if (gScenario.PcdWrapped) {
    return TRUE;
  }

  Old       = NULL;
  Interface = NULL;
  if (EFI_ERROR (gScenario.Original.LocatePpi (gScenario.PeiServices, &gPcdPpiGuid, 0, &Old, &Interface)) ||
      (Interface == NULL))
  {
    LogFault ("the platform installed no PCD service");
    return FALSE;
  }

  gScenario.RealPcd = (CONST PCD_PPI *)Interface;
  CopyMem (&gScenario.Pcd, Interface, sizeof (gScenario.Pcd));
  gScenario.Pcd.Set8    = PassSet8;
  gScenario.Pcd.SetBool = PassSetBool;
  gScenario.Pcd.SetPtr  = PassSetPtr;
  if (EFI_ERROR (ReplacePpi (Old, &gPcdPpiGuid, &gScenario.Pcd, &gScenario.PcdDescriptor))) {
    LogFault ("the PCD service could not be reinstalled");
    return FALSE;
  }

  gScenario.PcdWrapped = TRUE;
  return TRUE;
}

/**
  Every token a write of the module's succeeded on, as the real database
  now holds it: its size and bytes through GetSize and Get8, GetBool or
  GetPtr, by the kind the project's token table gives it.
**/
VOID
LogTokensReadBack (
  VOID
  )
{
  CONST BLOB_TOKEN  *Tokens;
  UINT32            Index;
  UINTN             Number;
  UINTN             Size;
  UINT8             Byte;
  CONST UINT8       *Bytes;

  if ((gScenario.Blob == NULL) || (gScenario.RealPcd == NULL)) {
    return;
  }

  Tokens = (CONST BLOB_TOKEN *)((CONST UINT8 *)gScenario.Blob + gScenario.Blob->TokenOffset);
  for (Index = 0; Index < gScenario.Blob->TokenCount; Index++) {
    Number = Tokens[Index].Number;
    if ((Number >= 64) || ((gScenario.WrittenTokens & LShiftU64 (1, Number)) == 0)) {
      continue;
    }

    Size  = gScenario.RealPcd->GetSize (Number);
    Bytes = &Byte;
    switch (Tokens[Index].Kind) {
      case BLOB_TOKEN_UINT8:
        Byte = gScenario.RealPcd->Get8 (Number);
        Size = 1;
        break;
      case BLOB_TOKEN_BOOLEAN:
        Byte = gScenario.RealPcd->GetBool (Number) ? 1 : 0;
        Size = 1;
        break;
      case BLOB_TOKEN_POINTER:
        Bytes = (CONST UINT8 *)gScenario.RealPcd->GetPtr (Number);
        if ((Bytes == NULL) || (Size > MAX_LOGGED_BYTES)) {
          LogFault ("a pointer token read back without its bytes");
          continue;
        }

        break;
      default:
        continue;
    }

    LogBegin ("token");
    LogField ("token", (UINT32)Number);
    LogField ("size", (UINT32)Size);
    LogText (" bytes=");
    LogBytes (Bytes, Size);
    LogEnd ();
  }
}
