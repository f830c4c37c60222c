/** @file
  The trace of the module's service calls (CallTrace.h).
**/
#include "CallTrace.h"

#include "HarnessLog.h"
#include "HarnessState.h"

// Pairs with TraceLeave. Calls traced in between log a depth one higher, so the surrounding call
// shows its own level only if its TraceCall comes after TraceLeave.
VOID TraceEnter(VOID) {
  gHarness.CallDepth++;
}

VOID TraceLeave(VOID) {
  gHarness.CallDepth--;
}

// Call 1024 is still traced; call 1025 is the first to be counted as untraced instead.
BOOLEAN TraceBegin(VOID) {
  if (gHarness.TracedCalls >= TRACE_MAX_CALLS) {
    gHarness.UntracedCalls++;
    return FALSE;
  }
  gHarness.TracedCalls++;
  return TRUE;
}

// Logs `At` as the address but takes the contents from `Bytes`, which lets TraceBefore show a
// saved value after the memory itself has changed.
static VOID TraceBlock(IN CONST char *When, IN CONST VOID *At, IN CONST VOID *Bytes,
                       IN UINTN Size) {
  LogBegin(When);
  LogField("at", (UINT32)(UINTN)At);
  LogText(" bytes=");
  LogBytes((CONST UINT8 *)Bytes, Size);
  LogEnd();
}

VOID TraceBefore(IN CONST VOID *At, IN UINT32 Value) {
  if (At != NULL) {
    TraceBlock("before", At, &Value, sizeof(Value));
  }
}

VOID TraceAfter(IN CONST VOID *At, IN UINTN Size) {
  if (At != NULL && Size != 0) {
    TraceBlock("after", At, At, Size);
  }
}

VOID TraceGuid(IN CONST EFI_GUID *Guid) {
  TraceAfter(Guid, sizeof(EFI_GUID));
}

// A list without a terminating flag is cut off after 8 entries. An entry whose GUID pointer is
// NULL still has its descriptor logged.
VOID TraceList(IN CONST VOID *List) {
  // Notification descriptors have the same layout: flags, GUID, function.
  CONST EFI_PEI_PPI_DESCRIPTOR *Entry = (CONST EFI_PEI_PPI_DESCRIPTOR *)List;
  for (UINT32 Index = 0; Entry != NULL && Index < TRACE_MAX_LIST_ENTRIES; Index++, Entry++) {
    TraceAfter(Entry, sizeof(*Entry));
    TraceGuid(Entry->Guid);
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
}

VOID TraceName(IN CONST CHAR16 *Name) {
  if (Name == NULL) {
    return;
  }
  UINTN Chars = 0;
  while (Chars < TRACE_MAX_NAME_CHARS && Name[Chars] != 0) {
    Chars++;
  }
  // The terminator is included only if it was found: "Ab" gives 6 bytes, while a name with no NUL
  // in its first 128 characters gives 256 bytes and no terminator.
  TraceAfter(Name, sizeof(CHAR16) * (Chars < TRACE_MAX_NAME_CHARS ? Chars + 1 : Chars));
}

VOID TraceCall(IN CONST char *Service, IN VOID *ReturnAddress, IN CONST UINT32 *Args,
               IN UINT32 Count, IN UINT32 Result) {
  LogBegin("call phase=");
  LogText(gHarness.NotifyPhase ? "notify" : "entry");
  LogText(" service=");
  LogText(Service);
  LogField("from", (UINT32)(UINTN)ReturnAddress);
  LogText(" args=");
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Index != 0) {
      LogText(",");
    }
    LogHex(Args[Index]);
  }
  LogField("result", Result);
  LogField("depth", gHarness.CallDepth);
  LogEnd();
}

VOID LogUntracedCalls(VOID) {
  if (gHarness.UntracedCalls != 0) {
    LogBegin("untraced");
    LogField("calls", gHarness.UntracedCalls);
    LogEnd();
  }
}
