/** @file
  Dynamic PCD publication.
**/
#include "PcdPublish.h"

#include "PeiServicesAccess.h"

// Byte and boolean writes are fire-and-forget, while a pointer write turns the service's status
// and returned size into a buffer-or-NULL answer.
PCD_PPI *LocatePcdService(VOID) {
  PCD_PPI *Pcd = NULL;
  if (EFI_ERROR(FindPpi(&PCD_PPI_GUID, (VOID **)&Pcd))) {
    return NULL;
  }
  return Pcd;
}

VOID Set8Token(IN UINTN TokenNumber, IN UINT8 Value) {
  PCD_PPI *Pcd = LocatePcdService();
  if (Pcd != NULL) {
    (VOID) Pcd->Set8(TokenNumber, Value);
  }
}

VOID SetBoolToken(IN UINTN TokenNumber, IN BOOLEAN Value) {
  PCD_PPI *Pcd = LocatePcdService();
  if (Pcd != NULL) {
    (VOID) Pcd->SetBool(TokenNumber, Value ? TRUE : FALSE);
  }
}

VOID *SetPtrToken(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer) {
  // Saved first because SetPtr may overwrite *SizeOfBuffer: on an error, 32 offered and 16 left
  // gives NULL, 32 left gives Buffer.
  UINTN SizeOffered = *SizeOfBuffer;
  PCD_PPI *Pcd = LocatePcdService();
  if (Pcd == NULL) {
    return NULL;
  }
  EFI_STATUS Status = Pcd->SetPtr(TokenNumber, SizeOfBuffer, Buffer);
  if (!EFI_ERROR(Status)) {
    return Buffer;
  }
  return (*SizeOfBuffer < SizeOffered) ? NULL : Buffer;
}
