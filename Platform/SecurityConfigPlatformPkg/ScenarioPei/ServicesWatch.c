/** @file
  Observers in the live services table. The core and every other PEIM call
  through the same table, so a call whose return address lies outside the
  module's loaded image goes straight on; the module's own calls go on
  unchanged too, and are traced with what the real core answered.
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
EFI_STATUS
EFIAPI
WatchedInstallPpi (
  IN CONST EFI_PEI_SERVICES        **PeiServices,
  IN CONST EFI_PEI_PPI_DESCRIPTOR  *PpiList
  )
{
  EFI_STATUS  Status;
  UINT32      Args[2];

  if (!CalledFromModule (__builtin_return_address (0))) {
    return gScenario.Original.InstallPpi (PeiServices, PpiList);
  }

  TraceEnter ();
  Status = gScenario.Original.InstallPpi (PeiServices, PpiList);
  TraceLeave ();
  if (TraceBegin ()) {
    TraceList (PpiList);
    Args[0] = (UINT32)(UINTN)PeiServices;
    Args[1] = (UINT32)(UINTN)PpiList;
    TraceCall ("InstallPpi", __builtin_return_address (0), Args, 2, (UINT32)Status);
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
  UINT32      Args[5];

  if (HiddenFromCore (Guid) && CalledFromCore (__builtin_return_address (0))) {
    return EFI_NOT_FOUND;
  }

  Status = gScenario.Original.LocatePpi (PeiServices, Guid, Instance, PpiDescriptor, Ppi);
  if (CalledFromModule (__builtin_return_address (0)) && TraceBegin ()) {
    TraceGuid (Guid);
    TraceAfter (PpiDescriptor, sizeof (*PpiDescriptor));
    TraceAfter (Ppi, sizeof (*Ppi));
    Args[0] = (UINT32)(UINTN)PeiServices;
    Args[1] = (UINT32)(UINTN)Guid;
    Args[2] = (UINT32)Instance;
    Args[3] = (UINT32)(UINTN)PpiDescriptor;
    Args[4] = (UINT32)(UINTN)Ppi;
    TraceCall ("LocatePpi", __builtin_return_address (0), Args, 5, (UINT32)Status);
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
  UINT32                           Args[2];

  if (!CalledFromModule (__builtin_return_address (0))) {
    return gScenario.Original.NotifyPpi (PeiServices, NotifyList);
  }

  TraceEnter ();
  Status = gScenario.Original.NotifyPpi (PeiServices, NotifyList);
  TraceLeave ();

  if (TraceBegin ()) {
    TraceList (NotifyList);
    Args[0] = (UINT32)(UINTN)PeiServices;
    Args[1] = (UINT32)(UINTN)NotifyList;
    TraceCall ("NotifyPpi", __builtin_return_address (0), Args, 2, (UINT32)Status);
  }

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
  UINT32      Args[3];

  Status = gScenario.Original.AllocatePool (PeiServices, Size, Buffer);
  if (CalledFromModule (__builtin_return_address (0))) {
    if (!EFI_ERROR (Status)) {
      gScenario.PoolUsed += Size;
    }

    if (TraceBegin ()) {
      TraceAfter (Buffer, sizeof (*Buffer));
      Args[0] = (UINT32)(UINTN)PeiServices;
      Args[1] = (UINT32)Size;
      Args[2] = (UINT32)(UINTN)Buffer;
      TraceCall ("AllocatePool", __builtin_return_address (0), Args, 3, (UINT32)Status);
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
