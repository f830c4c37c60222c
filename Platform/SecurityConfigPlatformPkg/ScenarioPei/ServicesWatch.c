/** @file
  Observers in the live services table. The core and every other PEIM call
  through the same table, so a call whose return address lies outside the
  module's loaded image goes straight on; the module's own calls go on
  unchanged too, and are logged with what the real core answered.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

#include "ScenarioPei.h"

BOOLEAN
HiddenFromCore (
  IN CONST EFI_GUID  *Guid
  )
{
  CONST UINT32  Flags = gScenario.Blob != NULL ? gScenario.Blob->Flags : BLOB_VARIABLE_SERVICE | BLOB_PCD_SERVICE;

  return (((Flags & BLOB_VARIABLE_SERVICE) == 0) && CompareGuid (Guid, &gEfiPeiReadOnlyVariable2PpiGuid)) ||
         (((Flags & BLOB_PCD_SERVICE) == 0) && CompareGuid (Guid, &gPcdPpiGuid));
}

STATIC
BOOLEAN
CalledFromCore (
  IN VOID  *ReturnAddress
  )
{
  UINT32  Address;

  Address = (UINT32)(UINTN)ReturnAddress;
  return gScenario.CoreSize != 0 && Address >= gScenario.CoreBase &&
         Address - gScenario.CoreBase < gScenario.CoreSize;
}

/**
  The PEI core's image in the boot volume: the PE32 section of its file,
  which the core runs where it lies (it is never shadowed on this platform),
  and the image size its optional header gives.
**/
BOOLEAN
FindCoreImage (
  VOID
  )
{
  EFI_PEI_FV_HANDLE    Volume;
  EFI_PEI_FILE_HANDLE  File;
  UINT8                *Image;
  UINT32               PeHeader;

  File  = NULL;
  Image = NULL;
  if (EFI_ERROR (PeiServicesFfsFindNextVolume (0, &Volume)) ||
      EFI_ERROR (PeiServicesFfsFindNextFile (EFI_FV_FILETYPE_PEI_CORE, Volume, &File)) ||
      EFI_ERROR (PeiServicesFfsFindSectionData (EFI_SECTION_PE32, File, (VOID **)&Image)) ||
      (Image[0] != 'M') || (Image[1] != 'Z'))
  {
    return FALSE;
  }

  // e_lfanew, then SizeOfImage in a PE32 optional header.
  PeHeader = *(UINT32 *)(Image + 0x3C);
  if (*(UINT32 *)(Image + PeHeader) != 0x00004550) {
    return FALSE;
  }

  gScenario.CoreBase = (UINT32)(UINTN)Image;
  gScenario.CoreSize = *(UINT32 *)(Image + PeHeader + 24 + 56);
  return TRUE;
}

STATIC
VOID
LogCall (
  IN CONST CHAR8     *Service,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Value,
  IN EFI_STATUS      Status
  )
{
  LogBegin ("call phase=");
  LogText (gScenario.NotifyPhase ? "notify" : "entry");
  LogText (" service=");
  LogText (Service);
  if (Guid != NULL) {
    LogText (" guid=");
    LogBytes ((CONST UINT8 *)Guid, sizeof (EFI_GUID));
  }

  LogField ("value", Value);
  LogField ("status", (UINT32)Status);
  LogEnd ();
}

STATIC
EFI_STATUS
EFIAPI
WatchedInstallPpi (
  IN CONST EFI_PEI_SERVICES        **PeiServices,
  IN CONST EFI_PEI_PPI_DESCRIPTOR  *PpiList
  )
{
  EFI_STATUS  Status;

  Status = gScenario.Original.InstallPpi (PeiServices, PpiList);
  if (CalledFromModule (__builtin_return_address (0))) {
    LogCall (
      "InstallPpi",
      PpiList != NULL ? PpiList->Guid : NULL,
      PpiList != NULL ? (UINT32)(UINTN)PpiList->Ppi : 0,
      Status
      );
  }

  return Status;
}

STATIC
EFI_STATUS
EFIAPI
WatchedLocatePpi (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *Guid,
  IN UINTN                   Instance,
  OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
  OUT VOID                   **Ppi
  )
{
  EFI_STATUS  Status;

  if (HiddenFromCore (Guid) && CalledFromCore (__builtin_return_address (0))) {
    return EFI_NOT_FOUND;
  }

  Status = gScenario.Original.LocatePpi (PeiServices, Guid, Instance, PpiDescriptor, Ppi);
  if (CalledFromModule (__builtin_return_address (0))) {
    LogCall ("LocatePpi", Guid, (UINT32)Instance, Status);
  }

  return Status;
}

/// Logs each notification the module registers, so that the report can say
/// whether one was on the hash source.
STATIC
EFI_STATUS
EFIAPI
WatchedNotifyPpi (
  IN CONST EFI_PEI_SERVICES           **PeiServices,
  IN CONST EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyList
  )
{
  EFI_STATUS                       Status;
  CONST EFI_PEI_NOTIFY_DESCRIPTOR  *Entry;

  Status = gScenario.Original.NotifyPpi (PeiServices, NotifyList);
  if (!CalledFromModule (__builtin_return_address (0))) {
    return Status;
  }

  LogCall ("NotifyPpi", NotifyList != NULL ? NotifyList->Guid : NULL, 0, Status);
  if (!EFI_ERROR (Status) && (NotifyList != NULL)) {
    for (Entry = NotifyList; ; Entry++) {
      LogBegin ("notify-registered");
      LogField ("flags", (UINT32)Entry->Flags);
      LogText (" guid=");
      LogBytes ((CONST UINT8 *)Entry->Guid, sizeof (EFI_GUID));
      LogEnd ();
      if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        break;
      }
    }
  }

  return Status;
}

STATIC
EFI_STATUS
EFIAPI
WatchedAllocatePool (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINTN                   Size,
  OUT VOID                   **Buffer
  )
{
  EFI_STATUS  Status;

  Status = gScenario.Original.AllocatePool (PeiServices, Size, Buffer);
  if (CalledFromModule (__builtin_return_address (0))) {
    LogCall ("AllocatePool", NULL, (UINT32)Size, Status);
    if (!EFI_ERROR (Status)) {
      gScenario.PoolUsed += Size;
    }
  }

  return Status;
}

VOID
WrapServices (
  VOID
  )
{
  EFI_PEI_SERVICES  *Table;

  Table                 = (EFI_PEI_SERVICES *)*gScenario.PeiServices;
  gScenario.Original    = *Table;
  Table->InstallPpi     = WatchedInstallPpi;
  Table->LocatePpi      = WatchedLocatePpi;
  Table->NotifyPpi      = WatchedNotifyPpi;
  Table->AllocatePool   = WatchedAllocatePool;
}
