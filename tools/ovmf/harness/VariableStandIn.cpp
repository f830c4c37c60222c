/** @file
  The read-only variable service for the module, answering from the
  scenario's store with the GetVariable rules of a PI variable module: the
  size check before a forced status's data, attributes written even when the
  buffer is too small, exactly the data's size copied.
**/
#include "HarnessLog.h"
#include "HarnessState.h"

#define MAX_NAME_CHARS 1024u

/// Length of a NUL-terminated name, or -1 when no terminator is in reach.
static INTN NameLength(IN CONST CHAR16 *Name) {
  for (UINTN Index = 0; Index <= MAX_NAME_CHARS; Index++) {
    if (Name[Index] == 0) {
      return (INTN)Index;
    }
  }
  return -1;
}

static BOOLEAN SameName(IN CONST BLOB_VARIABLE *Variable, IN CONST CHAR16 *Name, IN UINTN Length) {
  if (Variable->NameChars != Length) {
    return FALSE;
  }
  CONST CHAR16 *Stored = VariableName(Variable);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Stored[Index] != Name[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

static EFI_STATUS Lookup(IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT UINT32 *Attributes,
                         IN OUT UINTN *DataSize, OUT VOID *Data) {
  if (Name == NULL || Guid == NULL || DataSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  INTN Length = NameLength(Name);
  if (Length < 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length == 0) {
    return EFI_NOT_FOUND;
  }
  CONST BLOB_VARIABLE *Found = NULL;
  CONST BLOB_VARIABLE *Variable = FirstVariable();
  for (UINT32 Index = 0; Index < gHarness.Blob->VariableCount; Index++) {
    if (SameName(Variable, Name, (UINTN)Length) && SameGuid(&Variable->Guid, Guid)) {
      Found = Variable;
      break;
    }
    Variable = NextVariable(Variable);
  }
  if (Found == NULL) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN HasStatus = (Found->Flags & BLOB_VARIABLE_STATUS) != 0;
  if (HasStatus && EFI_ERROR(Found->Status)) {
    return Found->Status;
  }
  if (*DataSize < Found->DataSize) {
    if (Attributes != NULL) {
      *Attributes = Found->Attributes;
    }
    *DataSize = Found->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // As the variable PEIM: a buffer is asked for whenever the size
  // suffices, even for a variable of no data.
  if (Data == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  CopyBytes(Data, VariableData(Found), Found->DataSize);
  if (Attributes != NULL) {
    *Attributes = Found->Attributes;
  }
  *DataSize = Found->DataSize;
  return HasStatus ? Found->Status : EFI_SUCCESS;
}

EFI_STATUS StandInLookup(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VariableGuid,
                         OUT UINT32 *Attributes, IN OUT UINTN *DataSize, OUT VOID *Data) {
  EFI_STATUS Forced;
  BOOLEAN IsForced = ServiceForced(BLOB_FORCE_GET_VARIABLE, &Forced);
  if (IsForced && EFI_ERROR(Forced)) {
    return Forced;
  }
  EFI_STATUS Status = Lookup(VariableName, VariableGuid, Attributes, DataSize, Data);
  return (IsForced && !EFI_ERROR(Status)) ? Forced : Status;
}
