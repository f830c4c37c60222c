/** @file
  Wrappers in the live services table. The core and every other PEIM call
  through the same table (dependency evaluation, image loading, status
  codes), so a wrapper changes nothing for a call whose return address lies
  outside the module's loaded image: only the module's own calls get the
  scenario's forced statuses and pool limit, and only they are observed.
**/
#include "CallTrace.h"
#include "HarnessLog.h"
#include "HarnessState.h"
#include "Ppi/HashSource.h"

/// The largest pool the core hands out: a pool HOB's 16-bit length, rounded
/// to 8, less its 8-byte header.
#define HARNESS_MAX_POOL_ALLOCATION 0xFFF0u

BOOLEAN CalledFromModule(IN VOID *ReturnAddress) {
  UINT32 Address = (UINT32)(UINTN)ReturnAddress;
  return gHarness.ModuleLoaded && Address >= gHarness.ModuleBase &&
         Address - gHarness.ModuleBase < gHarness.ModuleSize;
}

VOID CheckModuleServices(IN CONST char *Service, IN CONST EFI_PEI_SERVICES **PeiServices) {
  if (PeiServices == gHarness.ModuleServices) {
    return;
  }
  LogBegin("services-mismatch service=");
  LogText(Service);
  LogField("got", (UINT32)(UINTN)PeiServices);
  LogField("want", (UINT32)(UINTN)gHarness.ModuleServices);
  LogEnd();
}

/// Runs Operation under the scenario's forced status for Service: an error
/// instead of the call, a warning in place of its success.
template <typename Operation> static EFI_STATUS Serve(IN UINT32 Service, IN Operation Call) {
  EFI_STATUS Forced;
  BOOLEAN IsForced = ServiceForced(Service, &Forced);
  if (IsForced && EFI_ERROR(Forced)) {
    return Forced;
  }
  EFI_STATUS Status = Call();
  return (IsForced && !EFI_ERROR(Status)) ? Forced : Status;
}

static EFI_STATUS EFIAPI ScopedInstallPpi(IN CONST EFI_PEI_SERVICES **PeiServices,
                                          IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.Original.InstallPpi(PeiServices, PpiList);
  }
  CheckModuleServices("InstallPpi", PeiServices);
  TraceEnter();
  EFI_STATUS Status = Serve(BLOB_FORCE_INSTALL_PPI,
                            [&] { return gHarness.Original.InstallPpi(PeiServices, PpiList); });
  TraceLeave();
  if (TraceBegin()) {
    TraceList(PpiList);
    CONST UINT32 Args[] = {(UINT32)(UINTN)PeiServices, (UINT32)(UINTN)PpiList};
    TraceCall("InstallPpi", __builtin_return_address(0), Args, 2, Status);
  }
  return Status;
}

static EFI_STATUS EFIAPI ScopedLocatePpi(IN CONST EFI_PEI_SERVICES **PeiServices,
                                         IN CONST EFI_GUID *Guid, IN UINTN Instance,
                                         OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                         OUT VOID **Ppi) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.Original.LocatePpi(PeiServices, Guid, Instance, PpiDescriptor, Ppi);
  }
  CheckModuleServices("LocatePpi", PeiServices);
  EFI_STATUS Status = Serve(BLOB_FORCE_LOCATE_PPI, [&] {
    return gHarness.Original.LocatePpi(PeiServices, Guid, Instance, PpiDescriptor, Ppi);
  });
  if (TraceBegin()) {
    TraceGuid(Guid);
    TraceAfter(PpiDescriptor, sizeof(*PpiDescriptor));
    TraceAfter(Ppi, sizeof(*Ppi));
    CONST UINT32 Args[] = {(UINT32)(UINTN)PeiServices, (UINT32)(UINTN)Guid, (UINT32)Instance,
                           (UINT32)(UINTN)PpiDescriptor, (UINT32)(UINTN)Ppi};
    TraceCall("LocatePpi", __builtin_return_address(0), Args, 5, Status);
  }
  return Status;
}

/// Logs each notification the module registers successfully, so that the
/// report can say whether one was on the hash source.
static EFI_STATUS EFIAPI ScopedNotifyPpi(IN CONST EFI_PEI_SERVICES **PeiServices,
                                         IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.Original.NotifyPpi(PeiServices, NotifyList);
  }
  CheckModuleServices("NotifyPpi", PeiServices);
  TraceEnter();
  EFI_STATUS Status = Serve(BLOB_FORCE_NOTIFY_PPI,
                            [&] { return gHarness.Original.NotifyPpi(PeiServices, NotifyList); });
  TraceLeave();
  if (TraceBegin()) {
    TraceList(NotifyList);
    CONST UINT32 Args[] = {(UINT32)(UINTN)PeiServices, (UINT32)(UINTN)NotifyList};
    TraceCall("NotifyPpi", __builtin_return_address(0), Args, 2, Status);
  }
  if (!EFI_ERROR(Status) && NotifyList != NULL) {
    for (CONST EFI_PEI_NOTIFY_DESCRIPTOR *Entry = NotifyList;; Entry++) {
      LogBegin("notify-registered");
      LogField("flags", (UINT32)Entry->Flags);
      LogText(" guid=");
      LogBytes((CONST UINT8 *)Entry->Guid, sizeof(EFI_GUID));
      LogEnd();
      if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        break;
      }
    }
  }
  return Status;
}

/// The module's pool is the scenario's: allocations beyond it fail as the
/// core's PeiAllocatePool does once PeiCreateHob finds no room (NULL stored),
/// before the core is asked, and nothing else changes. A request larger than
/// any pool HOB goes to the core, which refuses it with the pointer as it was.
static EFI_STATUS EFIAPI ScopedAllocatePool(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size,
                                            OUT VOID **Buffer) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.Original.AllocatePool(PeiServices, Size, Buffer);
  }
  CheckModuleServices("AllocatePool", PeiServices);
  EFI_STATUS Status = Serve(BLOB_FORCE_ALLOCATE_POOL, [&]() -> EFI_STATUS {
    if (Buffer == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    CONST UINT64 Capacity = gHarness.Blob->PoolBytes;
    CONST UINT64 Start = (gHarness.PoolNext + 7) & ~(UINT64)7;
    if (Size <= HARNESS_MAX_POOL_ALLOCATION && (Start > Capacity || Size > Capacity - Start)) {
      *Buffer = NULL;
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = gHarness.Original.AllocatePool(PeiServices, Size, Buffer);
    if (!EFI_ERROR(Status)) {
      gHarness.PoolNext = Start + Size;
      gHarness.PoolUsed += Size;
      LogBegin("pool");
      LogField("size", (UINT32)Size);
      LogField("address", (UINT32)(UINTN)*Buffer);
      LogEnd();
    }
    return Status;
  });
  if (TraceBegin()) {
    TraceAfter(Buffer, sizeof(*Buffer));
    CONST UINT32 Args[] = {(UINT32)(UINTN)PeiServices, (UINT32)Size, (UINT32)(UINTN)Buffer};
    TraceCall("AllocatePool", __builtin_return_address(0), Args, 3, Status);
  }
  return Status;
}

VOID WrapServices(VOID) {
  HARNESS_PEI_SERVICES *Table = (HARNESS_PEI_SERVICES *)*gHarness.PeiServices;
  gHarness.Original = *Table;
  Table->InstallPpi = ScopedInstallPpi;
  Table->LocatePpi = ScopedLocatePpi;
  Table->NotifyPpi = ScopedNotifyPpi;
  Table->AllocatePool = ScopedAllocatePool;
}
