/** @file
  The harness PEIM: dispatched just before the module, it reads the
  scenario from fw_cfg, puts the scenario's platform in place around the
  real core (recording PCD service, variable store, register and hash-source
  PPIs, withheld services), then installs the PPI the module's copy depends
  on. A dispatch notification on the module's announcement, or the module's
  return without one, installs a late hash source and puts withheld services
  back; the core's call into the DXE loader, once it has dispatched all it
  can, ends the run (whether or not it ever dispatched the module).
**/
#include "CallTrace.h"
#include "FwCfg.h"
#include "HarnessLog.h"
#include "HarnessState.h"
#include "Ppi/HashSource.h"
#include "Ppi/SecurityConfigPublished.h"

HARNESS_STATE gHarness;

static VOID *AllocatePages(IN UINT64 Bytes) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  UINTN Pages = (UINTN)((Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  if (Pages == 0) {
    Pages = 1;
  }
  HARNESS_PEI_SERVICES *Services = (HARNESS_PEI_SERVICES *)*gHarness.PeiServices;
  if (EFI_ERROR(
          Services->AllocatePages(gHarness.PeiServices, EFI_BOOT_SERVICES_DATA, Pages, &Memory))) {
    return NULL;
  }
  UINT8 *Bytes8 = (UINT8 *)(UINTN)Memory;
  for (UINT64 Index = 0; Index < Pages * (UINT64)EFI_PAGE_SIZE; Index++) {
    Bytes8[Index] = 0;
  }
  return Bytes8;
}

static BOOLEAN ReadScenario(VOID) {
  UINT16 Selector;
  UINT32 Size;
  if (!FwCfgFind(SCENARIO_BLOB_FW_CFG_NAME, &Selector, &Size)) {
    LogFault("no scenario in fw_cfg (" SCENARIO_BLOB_FW_CFG_NAME ")");
    return FALSE;
  }
  if (Size > SCENARIO_BLOB_MAX_BYTES) {
    LogFault("the scenario in fw_cfg is too large");
    return FALSE;
  }
  UINT8 *Blob = (UINT8 *)AllocatePages(Size);
  if (Blob == NULL) {
    LogFault("no memory for the scenario");
    return FALSE;
  }
  FwCfgRead(Selector, Blob, Size);
  if (!BlobIsSound(Blob, Size)) {
    LogFault("the scenario in fw_cfg is malformed");
    return FALSE;
  }
  // Published in gHarness only once the token storage exists, so that the
  // end of a failed run never walks a table without it.
  CONST SCENARIO_BLOB_HEADER *Header = (CONST SCENARIO_BLOB_HEADER *)Blob;
  CONST BLOB_TOKEN *Tokens = (CONST BLOB_TOKEN *)(Blob + Header->TokenOffset);
  UINT64 Storage = (UINT64)Header->TokenCount * sizeof(HARNESS_TOKEN_VALUE);
  for (UINT32 Index = 0; Index < Header->TokenCount; Index++) {
    Storage += Tokens[Index].MaxSize;
  }
  UINT8 *Values = (UINT8 *)AllocatePages(Storage);
  if (Values == NULL) {
    LogFault("no memory for the token table");
    return FALSE;
  }
  HARNESS_TOKEN_VALUE *TokenValues = (HARNESS_TOKEN_VALUE *)Values;
  UINT8 *Next = Values + Header->TokenCount * sizeof(HARNESS_TOKEN_VALUE);
  for (UINT32 Index = 0; Index < Header->TokenCount; Index++) {
    TokenValues[Index].Value = Next;
    Next += Tokens[Index].MaxSize;
  }
  gHarness.Tokens = Tokens;
  gHarness.TokenValues = TokenValues;
  gHarness.Blob = Header;
  return TRUE;
}

/// Reinstalls the platform's instance of Guid: as StandIn (or with no
/// interface), or, when the scenario withholds the service, under a name
/// nobody looks for, so that it is absent for the module as on a platform
/// without it. Copy receives the platform's interface first, so that the
/// slots the stand-in leaves alone keep forwarding to the real service.
static BOOLEAN ReplacePlatformPpi(IN CONST char *What, IN CONST EFI_GUID *Guid, IN BOOLEAN Present,
                                  IN BOOLEAN Null, OUT VOID *Copy, OUT VOID *Core,
                                  IN UINTN CopySize, OUT EFI_PEI_PPI_DESCRIPTOR *Descriptor,
                                  OUT EFI_PEI_PPI_DESCRIPTOR **CoreDescriptor) {
  EFI_PEI_PPI_DESCRIPTOR *Old = NULL;
  VOID *Interface = NULL;
  if (EFI_ERROR(gHarness.Original.LocatePpi(gHarness.PeiServices, Guid, 0, &Old, &Interface)) ||
      Interface == NULL) {
    LogBegin("fault the firmware installed no ");
    LogText(What);
    LogEnd();
    return FALSE;
  }
  CopyBytes(Copy, Interface, CopySize);
  CopyBytes(Core, Interface, CopySize);
  *CoreDescriptor = Old;
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = Present ? Guid : &HARNESS_WITHHELD_PPI_GUID;
  Descriptor->Ppi = Null ? NULL : Copy;
  return !EFI_ERROR(gHarness.Original.ReInstallPpi(gHarness.PeiServices, Old, Descriptor));
}

static BOOLEAN InstallHashSource(VOID) {
  CONST UINT32 Count = gHarness.Blob->HashCount;
  if (Count == 0) {
    return TRUE;
  }
  EFI_PEI_PPI_DESCRIPTOR *List =
      (EFI_PEI_PPI_DESCRIPTOR *)AllocatePages(Count * sizeof(EFI_PEI_PPI_DESCRIPTOR));
  if (List == NULL) {
    return FALSE;
  }
  CONST BLOB_BYTES *Bytes = FirstBytes();
  for (UINT32 Index = 0; Index < Count; Index++) {
    List[Index].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
    List[Index].Guid = &HASH_SOURCE_PPI_GUID;
    List[Index].Ppi = (VOID *)(Bytes + 1);
    Bytes = NextBytes(Bytes);
  }
  if ((gHarness.Blob->Flags & BLOB_NULL_HASH_SOURCE) != 0) {
    List[0].Ppi = NULL;
  }
  List[Count - 1].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gHarness.HashDescriptors = List;
  return !EFI_ERROR(gHarness.Original.InstallPpi(gHarness.PeiServices, List));
}

static VOID InstallLateHashSource(VOID) {
  CONST UINT32 Flags = gHarness.Blob->Flags;
  if ((Flags & BLOB_HASH_SOURCE) == 0 || (Flags & BLOB_HASH_SOURCE_AFTER) == 0) {
    return;
  }
  gHarness.NotifyPhase = TRUE;
  if (!InstallHashSource()) {
    LogFault("the late hash source could not be installed");
  }
}

/// A service the scenario withheld is absent for the module only: PEIMs the
/// core dispatches after it find the platform's again.
static VOID RestoreWithheld(VOID) {
  CONST UINT32 Flags = gHarness.Blob->Flags;
  if ((Flags & BLOB_PCD_SERVICE) == 0) {
    (VOID) gHarness.Original.ReInstallPpi(gHarness.PeiServices, &gHarness.PcdDescriptor,
                                          gHarness.CorePcdDescriptor);
  }
  if ((Flags & BLOB_VARIABLE_SERVICE) == 0) {
    (VOID) gHarness.Original.ReInstallPpi(gHarness.PeiServices, &gHarness.VariableDescriptor,
                                          gHarness.CoreVariableDescriptor);
  }
}

VOID AfterModule(VOID) {
  if (gHarness.Restored) {
    return;
  }
  gHarness.Restored = TRUE;
  InstallLateHashSource();
  RestoreWithheld();
}

VOID FinishRun(VOID) {
  if (gHarness.Blob != NULL) {
    LogChangedTokens();
  }
  LogUntracedCalls();
  LogBegin("pool-used");
  LogField("bytes", (UINT32)gHarness.PoolUsed);
  LogEnd();
  LogBegin("end");
  LogField("dispatched", gHarness.ModuleLoaded ? 1 : 0);
  LogEnd();
  ExitQemu();
}

static EFI_STATUS EFIAPI OnAnnouncement(IN CONST EFI_PEI_SERVICES **PeiServices,
                                        IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                        IN VOID *Ppi) {
  (VOID) PeiServices;
  (VOID) NotifyDescriptor;
  LogBegin("announced");
  LogField("ppi", (UINT32)(UINTN)Ppi);
  LogEnd();
  AfterModule();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EndOfPei(IN CONST EFI_DXE_IPL_PPI *This, IN EFI_PEI_SERVICES **PeiServices,
                                  IN VOID *HobList) {
  (VOID) This;
  (VOID) PeiServices;
  (VOID) HobList;
  LogBegin("end-of-pei");
  LogEnd();
  FinishRun();
}

/// The DXE loader's PPI, reinstalled with the harness's entry in it.
static VOID WatchDxeIpl(VOID) {
  EFI_PEI_PPI_DESCRIPTOR *Old = NULL;
  VOID *Ppi = NULL;
  if (gHarness.DxeIplWatched || EFI_ERROR(gHarness.Original.LocatePpi(
                                    gHarness.PeiServices, &EFI_DXE_IPL_PPI_GUID, 0, &Old, &Ppi))) {
    return;
  }
  gHarness.DxeIplWatched = TRUE;
  gHarness.DxeIpl.Entry = EndOfPei;
  gHarness.DxeIplDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gHarness.DxeIplDescriptor.Guid = &EFI_DXE_IPL_PPI_GUID;
  gHarness.DxeIplDescriptor.Ppi = &gHarness.DxeIpl;
  if (EFI_ERROR(
          gHarness.Original.ReInstallPpi(gHarness.PeiServices, Old, &gHarness.DxeIplDescriptor))) {
    LogFault("the DXE loader's PPI could not be reinstalled");
  }
}

static EFI_STATUS EFIAPI OnDxeIpl(IN CONST EFI_PEI_SERVICES **PeiServices,
                                  IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi) {
  (VOID) PeiServices;
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  WatchDxeIpl();
  return EFI_SUCCESS;
}

static CONST EFI_PEI_NOTIFY_DESCRIPTOR mNotifications[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &SECURITY_CONFIG_PUBLISHED_PPI_GUID, OnAnnouncement},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &EFI_DXE_IPL_PPI_GUID, OnDxeIpl},
};

static BOOLEAN SetUpPlatform(VOID) {
  CONST UINT32 Flags = gHarness.Blob->Flags;

  if (!ReplacePlatformPpi("PCD service", &PCD_PPI_GUID, (Flags & BLOB_PCD_SERVICE) != 0,
                          (Flags & BLOB_NULL_PCD) != 0, &gHarness.Pcd, &gHarness.CorePcd,
                          sizeof(gHarness.Pcd), &gHarness.PcdDescriptor,
                          &gHarness.CorePcdDescriptor)) {
    return FALSE;
  }
  gHarness.Pcd.Set8 = RecordSet8;
  gHarness.Pcd.SetBool = RecordSetBool;
  gHarness.Pcd.SetPtr = RecordSetPtr;

  // With the real store, the firmware's own service answers the module
  // (through the stand-in, which traces its calls) unless the scenario
  // withholds it or installs it without an interface.
  if (!ReplacePlatformPpi("variable service", &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
                          (Flags & BLOB_VARIABLE_SERVICE) != 0, (Flags & BLOB_NULL_VARIABLE) != 0,
                          &gHarness.Variables, &gHarness.CoreVariables, sizeof(gHarness.Variables),
                          &gHarness.VariableDescriptor, &gHarness.CoreVariableDescriptor)) {
    return FALSE;
  }
  gHarness.Variables.GetVariable = StandInGetVariable;

  if ((Flags & BLOB_REGISTER) != 0) {
    gHarness.Register.ReadRegister = StandInReadRegister;
    gHarness.RegisterDescriptor.Flags =
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    gHarness.RegisterDescriptor.Guid = &REGISTER_READ_PPI_GUID;
    gHarness.RegisterDescriptor.Ppi =
        (Flags & BLOB_NULL_REGISTER) != 0 ? NULL : (VOID *)&gHarness.Register;
    if (EFI_ERROR(
            gHarness.Original.InstallPpi(gHarness.PeiServices, &gHarness.RegisterDescriptor))) {
      return FALSE;
    }
  }
  if ((Flags & BLOB_HASH_SOURCE) != 0 && (Flags & BLOB_HASH_SOURCE_AFTER) == 0 &&
      !InstallHashSource()) {
    return FALSE;
  }
  if (EFI_ERROR(gHarness.Original.NotifyPpi(gHarness.PeiServices, mNotifications))) {
    return FALSE;
  }
  WatchDxeIpl();
  return TRUE;
}

extern "C" EFI_STATUS EFIAPI HarnessPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                             IN CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  gHarness.PeiServices = PeiServices;
  LogBegin("harness");
  LogField("services", (UINT32)(UINTN)PeiServices);
  LogEnd();
  WrapServices();
  if (!ReadScenario() || !SetUpPlatform()) {
    LogFault("the harness could not set the scenario's platform up");
    FinishRun();
  }
  WatchModuleLoading();

  gHarness.ReadyDescriptor.Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gHarness.ReadyDescriptor.Guid = &HARNESS_READY_PPI_GUID;
  gHarness.ReadyDescriptor.Ppi = NULL;
  (VOID) gHarness.Original.InstallPpi(PeiServices, &gHarness.ReadyDescriptor);
  LogBegin("ready");
  LogEnd();
  return EFI_SUCCESS;
}
