/** @file
  Checks the scenario blob once, so that everything after may walk it
  without further bounds checks.
**/
#include "HarnessLog.h"
#include "HarnessState.h"

// The offset is tested first so that the subtraction cannot wrap. With Size 100 and Offset 96, a
// Length of 8 fails because only 4 bytes remain.
static BOOLEAN Within(IN UINT32 Size, IN UINT32 Offset, IN UINT64 Length) {
  return Offset <= Size && Length <= (UINT64)(Size - Offset);
}

// Walks the chain by each record's own size. With a Count of zero it passes without looking at
// Offset.
static BOOLEAN RecordsFit(IN CONST UINT8 *Blob, IN UINT32 Size, IN UINT32 Offset, IN UINT32 Count,
                          IN UINT32 HeaderSize, IN BOOLEAN Variables) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    // The header must fit before RecordSize and the length fields are read from it.
    if ((Offset & 3) != 0 || !Within(Size, Offset, HeaderSize)) {
      return FALSE;
    }
    CONST UINT32 RecordSize = *(CONST UINT32 *)(Blob + Offset);
    UINT64 Needed;
    if (Variables) {
      CONST BLOB_VARIABLE *V = (CONST BLOB_VARIABLE *)(Blob + Offset);
      // Summed in 64 bits: a NameChars of 0x80000000 doubled would become 0 in 32 bits and pass as
      // an empty name.
      Needed = (UINT64)HeaderSize + 2ull * V->NameChars + V->DataSize;
    } else {
      Needed = (UINT64)HeaderSize + ((CONST BLOB_BYTES *)(Blob + Offset))->Size;
    }
    if (RecordSize < Needed || !Within(Size, Offset, RecordSize)) {
      return FALSE;
    }
    // Cannot wrap or stand still, as RecordSize is at least the header size and ends within the
    // blob.
    Offset += RecordSize;
  }
  return TRUE;
}

// The tests run in order: the header is read only once Size covers it, and records are walked only
// after magic, version and total size match.
BOOLEAN BlobIsSound(IN CONST UINT8 *Blob, IN UINT32 Size) {
  if (Size < sizeof(SCENARIO_BLOB_HEADER)) {
    return FALSE;
  }
  CONST SCENARIO_BLOB_HEADER *H = (CONST SCENARIO_BLOB_HEADER *)Blob;
  return H->Magic == SCENARIO_BLOB_MAGIC && H->Version == SCENARIO_BLOB_VERSION &&
         H->TotalSize == Size && (H->TokenOffset & 3) == 0 &&
         Within(Size, H->TokenOffset, (UINT64)H->TokenCount * sizeof(BLOB_TOKEN)) &&
         RecordsFit(Blob, Size, H->VariableOffset, H->VariableCount, sizeof(BLOB_VARIABLE), TRUE) &&
         RecordsFit(Blob, Size, H->HashOffset, H->HashCount, sizeof(BLOB_BYTES), FALSE);
}

// With no variables the offset was never checked by RecordsFit, hence NULL instead of a pointer
// made from it.
CONST BLOB_VARIABLE *FirstVariable(VOID) {
  CONST SCENARIO_BLOB_HEADER *H = gHarness.Blob;
  return H->VariableCount == 0 ? NULL
                               : (CONST BLOB_VARIABLE *)((CONST UINT8 *)H + H->VariableOffset);
}

/// Callers count the records (VariableCount): the last one has no successor.
CONST BLOB_VARIABLE *NextVariable(IN CONST BLOB_VARIABLE *Variable) {
  return (CONST BLOB_VARIABLE *)((CONST UINT8 *)Variable + Variable->RecordSize);
}

// The name has no terminator, so readers must stop at NameChars.
CONST CHAR16 *VariableName(IN CONST BLOB_VARIABLE *Variable) {
  return (CONST CHAR16 *)(Variable + 1);
}

// Data follows the name without padding: a 2-character name puts it 4 bytes after the header.
CONST UINT8 *VariableData(IN CONST BLOB_VARIABLE *Variable) {
  return (CONST UINT8 *)(Variable + 1) + 2u * Variable->NameChars;
}

CONST BLOB_BYTES *FirstBytes(VOID) {
  CONST SCENARIO_BLOB_HEADER *H = gHarness.Blob;
  return H->HashCount == 0 ? NULL : (CONST BLOB_BYTES *)((CONST UINT8 *)H + H->HashOffset);
}

CONST BLOB_BYTES *NextBytes(IN CONST BLOB_BYTES *Bytes) {
  return (CONST BLOB_BYTES *)((CONST UINT8 *)Bytes + Bytes->RecordSize);
}

// Status is left untouched when FALSE is returned. Service 2 tests mask bit 0x4 and takes
// Forced[2].
BOOLEAN ServiceForced(IN UINT32 Service, OUT EFI_STATUS *Status) {
  if ((gHarness.Blob->ForcedMask & (1u << Service)) == 0) {
    return FALSE;
  }
  *Status = gHarness.Blob->Forced[Service];
  return TRUE;
}

BOOLEAN SameGuid(IN CONST EFI_GUID *A, IN CONST EFI_GUID *B) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Copies from the lowest byte up, so overlapping ranges come out right only when Destination is
// below Source.
VOID CopyBytes(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Size) {
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
}
