/** @file
  PEI services table access.
**/
#include "PeiServicesAccess.h"

#include "CpuAccess.h"

// Each wrapper reads the pointer stored below the IDT base, calls through the table it leads to,
// and hands that same pointer on as the service's first argument.
CONST EFI_PEI_SERVICES **FindPeiServices(VOID) {
  UINTN IdtBase = ReadIdtBase();
  // With 4-byte pointers, an IDT base of 0x1000 makes this read the slot at 0xFFC.
  return *(CONST EFI_PEI_SERVICES ***)(IdtBase - sizeof(UINTN));
}

EFI_STATUS FindPpi(IN CONST EFI_GUID *Guid, OUT VOID **Ppi) {
  CONST EFI_PEI_SERVICES **PeiServices = FindPeiServices();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, Ppi);
}

VOID InstallPpiList(IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  CONST EFI_PEI_SERVICES **PeiServices = FindPeiServices();
  (VOID)(*PeiServices)->InstallPpi(PeiServices, PpiList);
}

VOID RegisterNotifyList(IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  CONST EFI_PEI_SERVICES **PeiServices = FindPeiServices();
  (VOID)(*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

VOID *AllocatePoolBuffer(IN UINTN Size) {
  CONST EFI_PEI_SERVICES **PeiServices = FindPeiServices();
  VOID *Buffer = NULL;
  EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, Size, &Buffer);
  // An error status yields NULL whatever the service left in Buffer.
  return EFI_ERROR(Status) ? NULL : Buffer;
}
