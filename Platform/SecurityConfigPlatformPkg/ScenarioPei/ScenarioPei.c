/** @file
  The scenario PEIM: dispatched once memory, the PCD service and the
  variable service are there, it reads the scenario from fw_cfg, installs
  what the scenario's platform has (the register-read PPI, the hash source
  when it is there before the module), watches the core load the module and
  then makes the module's volume known to the core. The core dispatches the
  module from there, in place, when its dependency expression is met. Once
  the module's entry point has returned: the late hash source, the tokens
  read back through the real PCD service, the end marker and QEMU's exit.
  Should the core never dispatch the module, its call into the DXE loader
  ends the run, naming what the module's dependency expression lacked.
**/
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/QemuFwCfgLib.h>

#include "ScenarioPei.h"

#define EXIT_DEVICE_PORT  0xF4

#define DEPEX_PUSH  0x02
#define DEPEX_END   0x08

SCENARIO_STATE  gScenario;

VOID
EndRun (
  VOID
  )
{
  LogUntracedCalls ();
  LogBegin ("pool-used");
  LogField ("bytes", (UINT32)gScenario.PoolUsed);
  LogEnd ();
  LogBegin ("end");
  LogField ("dispatched", gScenario.ModuleLoaded ? 1 : 0);
  LogEnd ();
  // Any value ends QEMU; 0 makes its exit status 1, which the host expects.
  IoWrite8 (EXIT_DEVICE_PORT, 0);
  CpuDeadLoop ();
}

STATIC
BOOLEAN
ReadScenario (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 Size;
  UINT8                 *Blob;

  if (RETURN_ERROR (QemuFwCfgFindFile (SCENARIO_BLOB_FW_CFG_NAME, &Item, &Size))) {
    LogFault ("no scenario in fw_cfg (" SCENARIO_BLOB_FW_CFG_NAME ")");
    return FALSE;
  }

  if ((Size < sizeof (SCENARIO_BLOB_HEADER)) || (Size > SCENARIO_BLOB_MAX_BYTES)) {
    LogFault ("the scenario in fw_cfg is too small or too large");
    return FALSE;
  }

  Blob = AllocatePages (EFI_SIZE_TO_PAGES (Size));
  if (Blob == NULL) {
    LogFault ("no memory for the scenario");
    return FALSE;
  }

  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, Blob);
  if (!BlobIsSound (Blob, (UINT32)Size)) {
    LogFault ("the scenario in fw_cfg is malformed");
    return FALSE;
  }

  gScenario.Blob = (CONST SCENARIO_BLOB_HEADER *)Blob;
  return TRUE;
}

STATIC
UINT32
EFIAPI
ScenarioReadRegister (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT32                  Index
  )
{
  UINT32  Value;
  UINT32  Args[2];

  Value = Index == SCENARIO_REGISTER_INDEX ? gScenario.Blob->RegisterValue : SCENARIO_UNDECODED_REGISTER;
  if (CalledFromModule (__builtin_return_address (0)) && TraceBegin ()) {
    Args[0] = (UINT32)(UINTN)PeiServices;
    Args[1] = Index;
    TraceCall ("ReadRegister", __builtin_return_address (0), Args, 2, Value);
  }

  return Value;
}

/**
  Every instance of the scenario's hash source in one list, the first one
  without an interface when the scenario says so: the core runs a
  notification once per matching descriptor.
**/
BOOLEAN
InstallHashSource (
  VOID
  )
{
  UINT32                  Count;
  UINT32                  Index;
  EFI_PEI_PPI_DESCRIPTOR  *List;
  CONST BLOB_BYTES        *Bytes;

  Count = gScenario.Blob->HashCount;
  if (Count == 0) {
    return TRUE;
  }

  List = AllocateZeroPool (Count * sizeof (EFI_PEI_PPI_DESCRIPTOR));
  if (List == NULL) {
    return FALSE;
  }

  Bytes = FirstBytes ();
  for (Index = 0; Index < Count; Index++) {
    List[Index].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
    List[Index].Guid  = &gHashSourcePpiGuid;
    List[Index].Ppi   = (VOID *)(Bytes + 1);
    Bytes             = NextBytes (Bytes);
  }

  if ((gScenario.Blob->Flags & BLOB_NULL_HASH_SOURCE) != 0) {
    List[0].Ppi = NULL;
  }

  List[Count - 1].Flags     |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gScenario.HashDescriptors  = List;
  return !EFI_ERROR (gScenario.Original.InstallPpi (gScenario.PeiServices, List));
}

VOID
FinishAfterModule (
  VOID
  )
{
  CONST UINT32  Flags = gScenario.Blob->Flags;
  VOID          *Announcement;

  if (((Flags & BLOB_HASH_SOURCE) != 0) && ((Flags & BLOB_HASH_SOURCE_AFTER) != 0)) {
    gScenario.NotifyPhase = TRUE;
    if (!InstallHashSource ()) {
      LogFault ("the late hash source could not be installed");
    }

    gScenario.NotifyPhase = FALSE;
  }

  Announcement = NULL;
  if (!EFI_ERROR (gScenario.Original.LocatePpi (gScenario.PeiServices, &gSecurityConfigPublishedPpiGuid, 0, NULL, &Announcement))) {
    LogBegin ("announced");
    LogField ("ppi", (UINT32)(UINTN)Announcement);
    LogEnd ();
  }

  LogTokensReadBack ();
  EndRun ();
}

/**
  The module's file in its volume, found by name, or NULL.
**/
STATIC
EFI_PEI_FILE_HANDLE
FindModuleFile (
  VOID
  )
{
  EFI_PEI_FV_HANDLE    Volume;
  EFI_PEI_FILE_HANDLE  File;

  Volume = (EFI_PEI_FV_HANDLE)(UINTN)PcdGet32 (PcdModuleFvBase);
  File   = NULL;
  while (!EFI_ERROR (PeiServicesFfsFindNextFile (EFI_FV_FILETYPE_PEIM, Volume, &File))) {
    if (CompareGuid (&((CONST EFI_FFS_FILE_HEADER *)File)->Name, &gScenario.Blob->ModuleFile)) {
      return File;
    }
  }

  return NULL;
}

/**
  Each PPI the module's own dependency expression pushes that the core does
  not find: what kept the core from dispatching it.
**/
STATIC
VOID
LogUnmetDependencies (
  VOID
  )
{
  EFI_PEI_FILE_HANDLE  File;
  UINT8                *Depex;
  UINTN                At;
  VOID                 *Ppi;
  EFI_GUID             Guid;

  File  = FindModuleFile ();
  Depex = NULL;
  if ((File == NULL) || EFI_ERROR (PeiServicesFfsFindSectionData (EFI_SECTION_PEI_DEPEX, File, (VOID **)&Depex))) {
    LogFault ("the module's file or its dependency expression is not in its volume");
    return;
  }

  for (At = 0; Depex[At] == DEPEX_PUSH; At += 1 + sizeof (EFI_GUID)) {
    CopyMem (&Guid, &Depex[At + 1], sizeof (Guid));
    if (HiddenFromCore (&Guid) || EFI_ERROR (PeiServicesLocatePpi (&Guid, 0, NULL, &Ppi))) {
      LogBegin ("depex-unmet guid=");
      LogBytes ((CONST UINT8 *)&Guid, sizeof (Guid));
      LogEnd ();
    }
  }
}

STATIC
EFI_STATUS
EFIAPI
EndOfPei (
  IN CONST EFI_DXE_IPL_PPI  *This,
  IN EFI_PEI_SERVICES       **PeiServices,
  IN EFI_PEI_HOB_POINTERS   HobList
  )
{
  LogBegin ("end-of-pei");
  LogEnd ();
  if (!gScenario.ModuleLoaded) {
    LogUnmetDependencies ();
  }

  EndRun ();
  return EFI_SUCCESS;
}

EFI_STATUS
ReplacePpi (
  IN  EFI_PEI_PPI_DESCRIPTOR  *Old,
  IN  EFI_GUID                *Guid,
  IN  VOID                    *Interface,
  OUT EFI_PEI_PPI_DESCRIPTOR  *Descriptor
  )
{
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid  = Guid;
  Descriptor->Ppi   = Interface;
  return gScenario.Original.ReInstallPpi (gScenario.PeiServices, Old, Descriptor);
}

/// The DXE loader's PPI, reinstalled with this PEIM's entry in it: the core
/// calls it once it has dispatched all it can.
STATIC
VOID
WatchDxeIpl (
  VOID
  )
{
  EFI_PEI_PPI_DESCRIPTOR  *Old;
  VOID                    *Ppi;

  Old = NULL;
  Ppi = NULL;
  if (gScenario.DxeIplWatched ||
      EFI_ERROR (gScenario.Original.LocatePpi (gScenario.PeiServices, &gEfiDxeIplPpiGuid, 0, &Old, &Ppi)))
  {
    return;
  }

  gScenario.DxeIplWatched = TRUE;
  gScenario.DxeIpl.Entry  = EndOfPei;
  if (EFI_ERROR (ReplacePpi (Old, &gEfiDxeIplPpiGuid, &gScenario.DxeIpl, &gScenario.DxeIplDescriptor))) {
    LogFault ("the DXE loader's PPI could not be reinstalled");
  }
}

STATIC
EFI_STATUS
EFIAPI
OnDxeIpl (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  WatchDxeIpl ();
  return EFI_SUCCESS;
}

STATIC EFI_PEI_NOTIFY_DESCRIPTOR  mDxeIplNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiDxeIplPpiGuid,
  OnDxeIpl
};

STATIC
BOOLEAN
SetUpPlatform (
  VOID
  )
{
  CONST UINT32  Flags = gScenario.Blob->Flags;

  if ((Flags & BLOB_REGISTER) != 0) {
    gScenario.Register.ReadRegister    = ScenarioReadRegister;
    gScenario.RegisterDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    gScenario.RegisterDescriptor.Guid  = &gRegisterReadPpiGuid;
    gScenario.RegisterDescriptor.Ppi   = (Flags & BLOB_NULL_REGISTER) != 0 ? NULL : &gScenario.Register;
    if (EFI_ERROR (gScenario.Original.InstallPpi (gScenario.PeiServices, &gScenario.RegisterDescriptor))) {
      return FALSE;
    }
  }

  if (((Flags & BLOB_HASH_SOURCE) != 0) && ((Flags & BLOB_HASH_SOURCE_AFTER) == 0) && !InstallHashSource ()) {
    return FALSE;
  }

  if (EFI_ERROR (gScenario.Original.NotifyPpi (gScenario.PeiServices, &mDxeIplNotify))) {
    return FALSE;
  }

  WatchDxeIpl ();
  return TRUE;
}

EFI_STATUS
EFIAPI
ScenarioPeiEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  gScenario.PeiServices = PeiServices;
  LogBegin ("harness");
  LogField ("services", (UINT32)(UINTN)PeiServices);
  LogEnd ();
  WrapServices ();
  if (!ReadScenario () || !SetUpPlatform ()) {
    LogFault ("the scenario PEIM could not set the scenario's platform up");
    EndRun ();
  }

  if ((((gScenario.Blob->Flags & BLOB_VARIABLE_SERVICE) == 0) || ((gScenario.Blob->Flags & BLOB_PCD_SERVICE) == 0)) &&
      !FindCoreImage ())
  {
    LogFault ("the PEI core's image, which a withheld service is hidden from, was not found");
    EndRun ();
  }

  WatchModuleLoading ();

  // Last: from here the core may dispatch the module.
  PeiServicesInstallFvInfoPpi (
    NULL,
    (VOID *)(UINTN)PcdGet32 (PcdModuleFvBase),
    PcdGet32 (PcdModuleFvSize),
    NULL,
    NULL
    );
  LogBegin ("ready");
  LogField ("volume", PcdGet32 (PcdModuleFvBase));
  LogField ("size", PcdGet32 (PcdModuleFvSize));
  LogEnd ();
  return EFI_SUCCESS;
}
