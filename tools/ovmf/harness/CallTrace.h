/** @file
  The trace of the module's service calls, in the form the host decodes
  (tools/ovmf/HarnessLogDecode.cpp): for each call, "before" and "after"
  lines with the memory its arguments point at that a reader needs (the
  size offered; the GUID, the name, the descriptor list, the size left and
  what was filled in), then one "call" line with the service, the return
  address, the raw arguments, the result and how deep the call is nested in
  others of the module's. Every block is bounded, and so
  is the number of calls traced; the rest are counted.
**/
#ifndef CALL_TRACE_H_
#define CALL_TRACE_H_

#include "PiPei.h"

/// Bytes of a buffer traced at most: enough to recognise it.
#define TRACE_MAX_BUFFER_BYTES 256u
/// Descriptors of a list traced at most, and name characters.
#define TRACE_MAX_LIST_ENTRIES 8u
#define TRACE_MAX_NAME_CHARS 128u
/// Calls traced per run at most.
#define TRACE_MAX_CALLS 1024u

/// Around a service that may call the module back (a notification an
/// installation or registration fires): the calls the callback makes are
/// logged before the call they ran inside, one level deeper, and the host
/// puts them after it, where the model records them.
VOID TraceEnter(VOID);
VOID TraceLeave(VOID);
/// Whether this call is traced (FALSE past the limit, which counts it).
BOOLEAN TraceBegin(VOID);
/// A value as it was before the call, at the address it was read from.
VOID TraceBefore(IN CONST VOID *At, IN UINT32 Value);
/// Size bytes at At, as they are after the call; nothing for NULL.
VOID TraceAfter(IN CONST VOID *At, IN UINTN Size);
VOID TraceGuid(IN CONST EFI_GUID *Guid);
/// A PPI or notification descriptor list up to its terminating entry, with
/// each entry's GUID.
VOID TraceList(IN CONST VOID *List);
/// A NUL-terminated CHAR16 name with its terminator.
VOID TraceName(IN CONST CHAR16 *Name);
/// The line that closes the call's record.
VOID TraceCall(IN CONST char *Service, IN VOID *ReturnAddress, IN CONST UINT32 *Args,
               IN UINT32 Count, IN UINT32 Result);
/// "untraced calls=N" where the limit left calls out.
VOID LogUntracedCalls(VOID);

#endif
