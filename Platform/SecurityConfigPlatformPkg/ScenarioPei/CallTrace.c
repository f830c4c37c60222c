/** @file
  The trace of the module's service calls (see ScenarioPei.h), as the OVMF
  harness writes it, so that one host decoder reads both.
**/
#include "ScenarioPei.h"

// Writes the log lines that describe one traced service call, with its counters held in gScenario.
// A caller first asks TraceBegin for a place under the limit, then logs the memory the call's
// arguments point to, and closes with the TraceCall line. TraceEnter and TraceLeave must be
// paired, since TraceCall prints the depth they keep.
VOID
TraceEnter (
  VOID
  )
{
  gScenario.CallDepth++;
}

VOID
TraceLeave (
  VOID
  )
{
  gScenario.CallDepth--;
}

BOOLEAN
TraceBegin (
  VOID
  )
{
  // Past the limit a call is only counted, and LogUntracedCalls later reports how many were
  // dropped.
  if (gScenario.TracedCalls >= TRACE_MAX_CALLS) {
    gScenario.UntracedCalls++;
    return FALSE;
  }

  gScenario.TracedCalls++;
  return TRUE;
}

STATIC
VOID
TraceBlock (
  IN CONST CHAR8  *When,
  IN CONST VOID   *At,
  IN CONST VOID   *Bytes,
  IN UINTN        Size
  )
{
  LogBegin (When);
  LogField ("at", (UINT32)(UINTN)At);
  LogText (" bytes=");
  LogBytes ((CONST UINT8 *)Bytes, Size);
  LogEnd ();
}

VOID
TraceBefore (
  IN CONST VOID  *At,
  IN UINT32      Value
  )
{
  // The bytes come from the caller's saved Value, not from At, because the service may already
  // have overwritten that memory.
  if (At != NULL) {
    TraceBlock ("before", At, &Value, sizeof (Value));
  }
}

VOID
TraceAfter (
  IN CONST VOID  *At,
  IN UINTN       Size
  )
{
  if ((At != NULL) && (Size != 0)) {
    TraceBlock ("after", At, At, Size);
  }
}

VOID
TraceGuid (
  IN CONST EFI_GUID  *Guid
  )
{
  TraceAfter (Guid, sizeof (EFI_GUID));
}

VOID
TraceList (
  IN CONST VOID  *List
  )
{
  CONST EFI_PEI_PPI_DESCRIPTOR  *Entry;
  UINT32                        Index;

  // Notification descriptors have the same layout: flags, GUID, function.
  Entry = (CONST EFI_PEI_PPI_DESCRIPTOR *)List;
  // The index limit ends the walk when no entry carries the terminate flag; the flagged entry
  // itself is logged before the break.
  for (Index = 0; Entry != NULL && Index < TRACE_MAX_LIST_ENTRIES; Index++, Entry++) {
    TraceAfter (Entry, sizeof (*Entry));
    TraceGuid (Entry->Guid);
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
}

VOID
TraceName (
  IN CONST CHAR16  *Name
  )
{
  UINTN  Chars;

  if (Name == NULL) {
    return;
  }

  Chars = 0;
  while (Chars < TRACE_MAX_NAME_CHARS && Name[Chars] != 0) {
    Chars++;
  }

  // The terminator is logged too, so "VBC" gives 4 characters, 8 bytes; a name cut at the limit
  // has none.
  TraceAfter (Name, sizeof (CHAR16) * (Chars < TRACE_MAX_NAME_CHARS ? Chars + 1 : Chars));
}

VOID
TraceCall (
  IN CONST CHAR8   *Service,
  IN VOID          *ReturnAddress,
  IN CONST UINT32  *Args,
  IN UINT32        Count,
  IN UINT32        Result
  )
{
  UINT32  Index;

  LogBegin ("call phase=");
  LogText (gScenario.NotifyPhase ? "notify" : "entry");
  LogText (" service=");
  LogText (Service);
  LogField ("from", (UINT32)(UINTN)ReturnAddress);
  LogText (" args=");
  for (Index = 0; Index < Count; Index++) {
    if (Index != 0) {
      LogText (",");
    }

    LogHex (Args[Index]);
  }

  LogField ("result", Result);
  LogField ("depth", gScenario.CallDepth);
  LogEnd ();
}

VOID
LogUntracedCalls (
  VOID
  )
{
  if (gScenario.UntracedCalls != 0) {
    LogBegin ("untraced");
    LogField ("calls", gScenario.UntracedCalls);
    LogEnd ();
  }
}
