/** @file
  Dynamic PCD writes through the platform's PCD service. The service is
  located afresh before every write, and it copies what it is given, so a
  caller may reuse or clear its buffer as soon as a call returns.
**/
#ifndef PCD_PUBLISH_H_
#define PCD_PUBLISH_H_

#include "PiPei.h"
#include "Ppi/Pcd.h"

/// The PCD service interface, or NULL when it is not installed (or was
/// installed without an interface): callers skip the write then.
PCD_PPI *LocatePcdService(VOID);

/// Set8 on a freshly located service; the status is dropped.
VOID Set8Token(IN UINTN TokenNumber, IN UINT8 Value);

/// SetBool on a freshly located service; the status is dropped.
VOID SetBoolToken(IN UINTN TokenNumber, IN BOOLEAN Value);

/// SetPtr on a freshly located service. Returns Buffer when the write
/// succeeded, or when it failed and the service left *SizeOfBuffer at least
/// the size offered; NULL when it failed and reduced the size, or when there
/// is no service to write to.
VOID *SetPtrToken(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);

#endif
