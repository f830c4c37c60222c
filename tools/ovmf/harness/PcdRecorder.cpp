/** @file
  The recording PCD service that replaces the platform's for the module:
  every Set8, SetBool and SetPtr is logged with what was offered and what it
  returned, and answered from the scenario's token table. OVMF's own PCD
  database gives these token numbers other meanings, so the answers follow
  the platform the module is built for, not the firmware it runs in.
**/
#include "CallTrace.h"
#include "HarnessLog.h"
#include "HarnessState.h"

// Bytes of a SetPtr buffer logged at most; a size beyond any token is not
// followed.
#define MAX_LOGGED_BYTES 4096u

static CONST BLOB_TOKEN *FindToken(IN UINTN TokenNumber, OUT HARNESS_TOKEN_VALUE **Value) {
  for (UINT32 Index = 0; Index < gHarness.Blob->TokenCount; Index++) {
    if (gHarness.Tokens[Index].Number == TokenNumber) {
      *Value = &gHarness.TokenValues[Index];
      return &gHarness.Tokens[Index];
    }
  }
  *Value = NULL;
  return NULL;
}

static VOID LogWrite(IN CONST char *Op, IN UINTN TokenNumber) {
  LogBegin("write");
  LogText(" phase=");
  LogText(gHarness.NotifyPhase ? "notify" : "entry");
  LogText(" op=");
  LogText(Op);
  LogField("token", (UINT32)TokenNumber);
}

static EFI_STATUS SetByte(IN CONST char *Op, IN UINTN TokenNumber, IN UINT8 Value) {
  HARNESS_TOKEN_VALUE *Stored;
  CONST BLOB_TOKEN *Token = FindToken(TokenNumber, &Stored);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Token != NULL && (Token->Flags & BLOB_TOKEN_FORCED) != 0) {
    Status = Token->ForcedStatus;
  } else if (Token == NULL || Token->Kind == BLOB_TOKEN_UNKNOWN) {
    Status = EFI_NOT_FOUND;
  } else if (Token->Kind == BLOB_TOKEN_POINTER) {
    // 8-bit and boolean tokens are one byte and take either write.
    Status = EFI_INVALID_PARAMETER;
  } else {
    Stored->Value[0] = Value;
    Stored->Size = 1;
    Stored->Changed = TRUE;
  }
  LogWrite(Op, TokenNumber);
  LogField("value", Value);
  LogField("status", Status);
  LogEnd();
  return Status;
}

// Calls from anyone but the module go to the platform's own service.
static VOID TraceByteWrite(IN CONST char *Op, IN VOID *ReturnAddress, IN UINTN TokenNumber,
                           IN UINT8 Value, IN EFI_STATUS Status) {
  if (TraceBegin()) {
    CONST UINT32 Args[] = {(UINT32)TokenNumber, Value};
    TraceCall(Op, ReturnAddress, Args, 2, Status);
  }
}

EFI_STATUS EFIAPI RecordSet8(IN UINTN TokenNumber, IN UINT8 Value) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.CorePcd.Set8(TokenNumber, Value);
  }
  EFI_STATUS Status = SetByte("Set8", TokenNumber, Value);
  TraceByteWrite("Set8", __builtin_return_address(0), TokenNumber, Value, Status);
  return Status;
}

EFI_STATUS EFIAPI RecordSetBool(IN UINTN TokenNumber, IN BOOLEAN Value) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.CorePcd.SetBool(TokenNumber, Value);
  }
  EFI_STATUS Status = SetByte("SetBool", TokenNumber, Value);
  TraceByteWrite("SetBool", __builtin_return_address(0), TokenNumber, Value, Status);
  return Status;
}

/// A forced status, even success, means the write is refused unapplied; a
/// refusal may leave the scenario's size in the caller's.
static EFI_STATUS Refuse(IN CONST BLOB_TOKEN *Token, IN OUT UINTN *SizeOfBuffer,
                         IN EFI_STATUS Status) {
  if (Token != NULL && (Token->Flags & BLOB_TOKEN_SIZE_OUT) != 0) {
    *SizeOfBuffer = Token->SizeOut;
  }
  return Status;
}

static EFI_STATUS SetPointer(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer,
                             IN CONST UINT8 *Buffer) {
  if (SizeOfBuffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINTN Size = *SizeOfBuffer;
  HARNESS_TOKEN_VALUE *Stored;
  CONST BLOB_TOKEN *Token = FindToken(TokenNumber, &Stored);
  if (Token != NULL && (Token->Flags & BLOB_TOKEN_FORCED) != 0) {
    return Refuse(Token, SizeOfBuffer, Token->ForcedStatus);
  }
  if (Token == NULL || Token->Kind == BLOB_TOKEN_UNKNOWN) {
    return Refuse(Token, SizeOfBuffer, EFI_NOT_FOUND);
  }
  if (Token->Kind != BLOB_TOKEN_POINTER) {
    return Refuse(Token, SizeOfBuffer, EFI_INVALID_PARAMETER);
  }
  if (Size > Token->MaxSize) {
    *SizeOfBuffer = Token->MaxSize;
    return EFI_INVALID_PARAMETER;
  }
  if (Size > 0 && (Buffer == NULL || Size > MAX_LOGGED_BYTES)) {
    return Refuse(Token, SizeOfBuffer, EFI_INVALID_PARAMETER);
  }
  CopyBytes(Stored->Value, Buffer, Size);
  Stored->Size = (UINT32)Size;
  Stored->Changed = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordSetPtr(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.CorePcd.SetPtr(TokenNumber, SizeOfBuffer, Buffer);
  }
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  // What was offered, read before the service may change the size.
  CONST UINTN Offered = SizeOfBuffer != NULL ? *SizeOfBuffer : 0;
  EFI_STATUS Status = SetPointer(TokenNumber, SizeOfBuffer, Bytes);
  LogWrite("SetPtr", TokenNumber);
  LogField("size", (UINT32)Offered);
  if (SizeOfBuffer != NULL) {
    LogField("left", (UINT32)*SizeOfBuffer);
  }
  LogField("status", Status);
  if (Bytes != NULL && Offered <= MAX_LOGGED_BYTES) {
    LogText(" bytes=");
    LogBytes(Bytes, Offered);
  }
  LogEnd();
  if (TraceBegin()) {
    TraceBefore(SizeOfBuffer, (UINT32)Offered);
    TraceAfter(SizeOfBuffer, sizeof(*SizeOfBuffer));
    TraceAfter(Bytes, Offered < TRACE_MAX_BUFFER_BYTES ? Offered : TRACE_MAX_BUFFER_BYTES);
    CONST UINT32 Args[] = {(UINT32)TokenNumber, (UINT32)(UINTN)SizeOfBuffer, (UINT32)(UINTN)Buffer};
    TraceCall("SetPtr", __builtin_return_address(0), Args, 3, Status);
  }
  return Status;
}

VOID LogChangedTokens(VOID) {
  for (UINT32 Index = 0; Index < gHarness.Blob->TokenCount; Index++) {
    CONST HARNESS_TOKEN_VALUE *Value = &gHarness.TokenValues[Index];
    if (!Value->Changed) {
      continue;
    }
    LogBegin("token");
    LogField("token", gHarness.Tokens[Index].Number);
    LogText(" bytes=");
    LogBytes(Value->Value, Value->Size);
    LogEnd();
  }
}
