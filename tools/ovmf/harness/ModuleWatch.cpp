/** @file
  Watches the core load the module: the core's own load-file PPI is
  reinstalled with a wrapper that, for the module's file alone, records
  where the core put the image and hands back an entry point of the
  harness's that calls the module's with the core's arguments. So the
  harness learns the image's range before the module's first call (which
  scopes the service wrappers), the services pointer the core passed, and
  what the entry point returned, which the core itself discards.
**/
#include "HarnessLog.h"
#include "HarnessState.h"
#include "Ppi/SecurityConfigPublished.h"

static EFI_STATUS EFIAPI WatchedEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                      IN CONST EFI_PEI_SERVICES **PeiServices) {
  gHarness.ModuleServices = PeiServices;
  LogBegin("entry");
  LogField("services", (UINT32)(UINTN)PeiServices);
  LogField("handle", (UINT32)(UINTN)FileHandle);
  LogEnd();
  EFI_STATUS Status = gHarness.ModuleEntry(FileHandle, PeiServices);
  LogBegin("returned");
  LogField("status", Status);
  LogEnd();

  // With the announcement installed, the dispatch notification on it
  // continues the run once the core has finished this dispatch; without it
  // nothing would, so the run continues here.
  VOID *Announcement = NULL;
  if (EFI_ERROR(gHarness.Original.LocatePpi(
          gHarness.PeiServices, &SECURITY_CONFIG_PUBLISHED_PPI_GUID, 0, NULL, &Announcement))) {
    AfterModule();
  }
  return Status;
}

static EFI_STATUS EFIAPI WatchedLoadFile(IN CONST EFI_PEI_LOAD_FILE_PPI *This,
                                         IN EFI_PEI_FILE_HANDLE FileHandle,
                                         OUT EFI_PHYSICAL_ADDRESS *ImageAddress,
                                         OUT UINT64 *ImageSize,
                                         OUT EFI_PHYSICAL_ADDRESS *EntryPoint,
                                         OUT UINT32 *AuthenticationState) {
  (VOID) This;
  CONST EFI_PEI_LOAD_FILE_PPI *Core = gHarness.CoreLoadFile;
  EFI_STATUS Status =
      Core->LoadFile(Core, FileHandle, ImageAddress, ImageSize, EntryPoint, AuthenticationState);
  CONST HARNESS_FFS_FILE_HEADER *File = (CONST HARNESS_FFS_FILE_HEADER *)FileHandle;
  if (EFI_ERROR(Status) || gHarness.ModuleLoaded ||
      !SameGuid((CONST EFI_GUID *)File->Name, &gHarness.Blob->ModuleFile)) {
    return Status;
  }
  gHarness.ModuleBase = (UINT32)*ImageAddress;
  gHarness.ModuleSize = (UINT32)*ImageSize;
  gHarness.ModuleEntry = (HARNESS_PEIM_ENTRY)(UINTN)*EntryPoint;
  gHarness.ModuleLoaded = TRUE;
  LogBegin("loaded");
  LogField("base", gHarness.ModuleBase);
  LogField("size", gHarness.ModuleSize);
  LogField("entry", (UINT32)*EntryPoint);
  LogEnd();
  *EntryPoint = (EFI_PHYSICAL_ADDRESS)(UINTN)WatchedEntry;
  return Status;
}

VOID WatchModuleLoading(VOID) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  VOID *Ppi = NULL;
  if (EFI_ERROR(gHarness.Original.LocatePpi(gHarness.PeiServices, &EFI_PEI_LOAD_FILE_PPI_GUID, 0,
                                            &Descriptor, &Ppi)) ||
      Ppi == NULL) {
    LogFault("the core's load-file PPI is not installed");
    return;
  }
  gHarness.CoreLoadFile = (CONST EFI_PEI_LOAD_FILE_PPI *)Ppi;
  gHarness.LoadFile.LoadFile = WatchedLoadFile;
  gHarness.LoadFileDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gHarness.LoadFileDescriptor.Guid = &EFI_PEI_LOAD_FILE_PPI_GUID;
  gHarness.LoadFileDescriptor.Ppi = &gHarness.LoadFile;
  if (EFI_ERROR(gHarness.Original.ReInstallPpi(gHarness.PeiServices, Descriptor,
                                               &gHarness.LoadFileDescriptor))) {
    LogFault("the core's load-file PPI could not be reinstalled");
  }
}
