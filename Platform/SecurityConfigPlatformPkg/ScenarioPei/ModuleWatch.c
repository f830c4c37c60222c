/** @file
  Watches the core load the module: the core's own load-file PPI is
  reinstalled with a wrapper that, for the module's file alone, records
  where the core put the image and hands back an entry point of this PEIM's
  that calls the module's with the core's arguments. So the run learns the
  image's range before the module's first call (which scopes the
  pass-through), and what the entry point returned, which the core itself
  discards. The image is where the core loaded it: nothing is copied.
**/
#include <Library/BaseMemoryLib.h>

#include "ScenarioPei.h"

BOOLEAN
CalledFromModule (
  IN VOID  *ReturnAddress
  )
{
  UINT32  Address;

  Address = (UINT32)(UINTN)ReturnAddress;
  return gScenario.ModuleLoaded && Address >= gScenario.ModuleBase &&
         Address - gScenario.ModuleBase < gScenario.ModuleSize;
}

STATIC
EFI_STATUS
EFIAPI
WatchedEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_STATUS  Status;

  if (!WrapPcdService () || !WrapVariableService ()) {
    EndRun ();
  }

  LogBegin ("entry");
  LogField ("services", (UINT32)(UINTN)PeiServices);
  LogField ("handle", (UINT32)(UINTN)FileHandle);
  LogEnd ();
  Status = gScenario.ModuleEntry (FileHandle, PeiServices);
  LogBegin ("returned");
  LogField ("status", (UINT32)Status);
  LogEnd ();
  FinishAfterModule ();
  return Status;
}

STATIC
EFI_STATUS
EFIAPI
WatchedLoadFile (
  IN CONST EFI_PEI_LOAD_FILE_PPI  *This,
  IN EFI_PEI_FILE_HANDLE          FileHandle,
  OUT EFI_PHYSICAL_ADDRESS        *ImageAddress,
  OUT UINT64                      *ImageSize,
  OUT EFI_PHYSICAL_ADDRESS        *EntryPoint,
  OUT UINT32                      *AuthenticationState
  )
{
  CONST EFI_PEI_LOAD_FILE_PPI  *Core;
  EFI_STATUS                   Status;
  CONST EFI_FFS_FILE_HEADER    *File;

  Core   = gScenario.CoreLoadFile;
  Status = Core->LoadFile (Core, FileHandle, ImageAddress, ImageSize, EntryPoint, AuthenticationState);
  File   = (CONST EFI_FFS_FILE_HEADER *)FileHandle;
  if (EFI_ERROR (Status) || gScenario.ModuleLoaded ||
      !CompareGuid (&File->Name, &gScenario.Blob->ModuleFile))
  {
    return Status;
  }

  gScenario.ModuleBase   = (UINT32)*ImageAddress;
  gScenario.ModuleSize   = (UINT32)*ImageSize;
  gScenario.ModuleEntry  = (SCENARIO_PEIM_ENTRY)(UINTN)*EntryPoint;
  gScenario.ModuleLoaded = TRUE;
  LogBegin ("loaded");
  LogField ("base", gScenario.ModuleBase);
  LogField ("size", gScenario.ModuleSize);
  LogField ("entry", (UINT32)*EntryPoint);
  LogEnd ();
  *EntryPoint = (EFI_PHYSICAL_ADDRESS)(UINTN)WatchedEntry;
  return Status;
}

VOID
WatchModuleLoading (
  VOID
  )
{
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor;
  VOID                    *Ppi;

  Descriptor = NULL;
  Ppi        = NULL;
  if (EFI_ERROR (gScenario.Original.LocatePpi (gScenario.PeiServices, &gEfiPeiLoadFilePpiGuid, 0, &Descriptor, &Ppi)) ||
      (Ppi == NULL))
  {
    LogFault ("the core's load-file PPI is not installed");
    return;
  }

  gScenario.CoreLoadFile      = (CONST EFI_PEI_LOAD_FILE_PPI *)Ppi;
  gScenario.LoadFile.LoadFile = WatchedLoadFile;
  if (EFI_ERROR (ReplacePpi (Descriptor, &gEfiPeiLoadFilePpiGuid, &gScenario.LoadFile, &gScenario.LoadFileDescriptor))) {
    LogFault ("the core's load-file PPI could not be reinstalled");
  }
}
