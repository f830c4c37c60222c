/** @file
  The module's thin layer over the PEI services table. Every operation here
  fetches the table afresh through the IDT; nothing keeps a copy.
**/
#ifndef PEI_SERVICES_ACCESS_H_
#define PEI_SERVICES_ACCESS_H_

#include "PiPei.h"

/**
  Finds the PEI services table through the IDT.

  @return The services table pointer, which the PEI Foundation keeps in the
          pointer-sized slot just below the IDT base.
**/
CONST EFI_PEI_SERVICES **FindPeiServices(VOID);

/**
  Locates instance 0 of a PPI, with no descriptor asked for.

  @param[in]  Guid  The PPI to locate.
  @param[out] Ppi   Written by the PEI Foundation alone: a caller that wants
                    "absent" for a failed lookup sets *Ppi to NULL first.

  @return The status LocatePpi returned, as the PEI Foundation gave it.
  @retval EFI_SUCCESS    The PPI was found; *Ppi is its interface, which may
                         be NULL.
  @retval EFI_NOT_FOUND  No PPI of that GUID is installed.
**/
EFI_STATUS FindPpi(IN CONST EFI_GUID *Guid, OUT VOID **Ppi);

/**
  Installs a list of PPIs. The PEI Foundation's status is dropped.

  @param[in]  PpiList  The list, its last entry marked
                       EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
**/
VOID InstallPpiList(IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);

/**
  Registers a list of notifications. The PEI Foundation's status is dropped.

  @param[in]  NotifyList  The list, its last entry marked
                          EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
**/
VOID RegisterNotifyList(IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

/**
  Allocates memory from the PEI pool. Pool memory is never freed.

  @param[in]  Size  The number of bytes wanted.

  @return The buffer.
  @retval NULL  The pool refused.
**/
VOID *AllocatePoolBuffer(IN UINTN Size);

#endif
