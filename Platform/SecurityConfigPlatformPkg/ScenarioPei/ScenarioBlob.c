/** @file
  Checks the scenario blob once, so that everything after may walk it
  without further bounds checks.
**/
#include "ScenarioPei.h"

/* Offset is tested first so that Size - Offset cannot wrap. Length is 64-bit so that a count times
   an entry size arrives untruncated. With Size 100 and Offset 96, a Length of 4 fits and 5 does
   not. */
STATIC
BOOLEAN
Within (
  IN UINT32  Size,
  IN UINT32  Offset,
  IN UINT64  Length
  )
{
  return Offset <= Size && Length <= (UINT64)(Size - Offset);
}

STATIC
BOOLEAN
RecordsFit (
  IN CONST UINT8  *Blob,
  IN UINT32       Size,
  IN UINT32       Offset,
  IN UINT32       Count,
  IN UINT32       HeaderSize,
  IN BOOLEAN      Variables
  )
{
  UINT32  Index;
  UINT32  RecordSize;
  UINT64  Needed;

  for (Index = 0; Index < Count; Index++) {
    /* The fixed header must lie inside the blob before its size fields may be read. */
    if (((Offset & 3) != 0) || !Within (Size, Offset, HeaderSize)) {
      return FALSE;
    }

    RecordSize = *(CONST UINT32 *)(Blob + Offset);
    if (Variables) {
      Needed = (UINT64)HeaderSize + 2ull * ((CONST BLOB_VARIABLE *)(Blob + Offset))->NameChars
               + ((CONST BLOB_VARIABLE *)(Blob + Offset))->DataSize;
    } else {
      Needed = (UINT64)HeaderSize + ((CONST BLOB_BYTES *)(Blob + Offset))->Size;
    }

    /* Needed is at least HeaderSize, so an accepted RecordSize is never 0, and the step below
       cannot carry Offset past Size. */
    if ((RecordSize < Needed) || !Within (Size, Offset, RecordSize)) {
      return FALSE;
    }

    Offset += RecordSize;
  }

  return TRUE;
}

BOOLEAN
BlobIsSound (
  IN CONST UINT8  *Blob,
  IN UINT32       Size
  )
{
  CONST SCENARIO_BLOB_HEADER  *H;

  if (Size < sizeof (SCENARIO_BLOB_HEADER)) {
    return FALSE;
  }

  H = (CONST SCENARIO_BLOB_HEADER *)Blob;
  return H->Magic == SCENARIO_BLOB_MAGIC && H->Version == SCENARIO_BLOB_VERSION &&
         H->TotalSize == Size && (H->TokenOffset & 3) == 0 &&
         Within (Size, H->TokenOffset, (UINT64)H->TokenCount * sizeof (BLOB_TOKEN)) &&
         RecordsFit (Blob, Size, H->VariableOffset, H->VariableCount, sizeof (BLOB_VARIABLE), TRUE) &&
         RecordsFit (Blob, Size, H->HashOffset, H->HashCount, sizeof (BLOB_BYTES), FALSE);
}

CONST BLOB_BYTES *
FirstBytes (
  VOID
  )
{
  CONST SCENARIO_BLOB_HEADER  *H;

  H = gScenario.Blob;
  /* With a count of 0, RecordsFit accepts any HashOffset, so the offset must not be used then. */
  return H->HashCount == 0 ? NULL : (CONST BLOB_BYTES *)((CONST UINT8 *)H + H->HashOffset);
}

CONST BLOB_BYTES *
NextBytes (
  IN CONST BLOB_BYTES  *Bytes
  )
{
  /* Nothing marks the last record: callers count to HashCount and must not read through the
     pointer returned after it. */
  return (CONST BLOB_BYTES *)((CONST UINT8 *)Bytes + Bytes->RecordSize);
}
