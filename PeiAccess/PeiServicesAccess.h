/** @file
  The module's thin layer over the PEI services table. Every operation here
  fetches the table afresh through the IDT; nothing keeps a copy.
**/
#ifndef PEI_SERVICES_ACCESS_H_
#define PEI_SERVICES_ACCESS_H_

#include "PiPei.h"

/// The services table pointer, which the PEI Foundation keeps in the
/// pointer-sized slot just below the IDT base.
CONST EFI_PEI_SERVICES **FindPeiServices(VOID);

/// LocatePpi for instance 0 with no descriptor; the status is returned as
/// the PEI Foundation gave it and *Ppi is written by the Foundation alone, so
/// a caller that wants "absent" for a failed lookup starts *Ppi at NULL.
EFI_STATUS FindPpi(IN CONST EFI_GUID *Guid, OUT VOID **Ppi);

/// InstallPpi; the status is dropped.
VOID InstallPpiList(IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);

/// NotifyPpi; the status is dropped.
VOID RegisterNotifyList(IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

/// AllocatePool; NULL when the pool refuses. Pool memory is never freed.
VOID *AllocatePoolBuffer(IN UINTN Size);

#endif
