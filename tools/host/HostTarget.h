// The module's host build, called natively through real function-pointer
// tables (EFI_PEI_SERVICES, PCD_PPI, ...) bound to the model.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "HostCpu.h"
#include "PiPei.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Target.h"

namespace host {

// Pointer width follows the build: 8 bytes on a 64-bit host, 4 on a 32-bit one. Code working
// through AddressSpace has to ask PointerSize rather than assume the 4 bytes of an IA-32 image.
class NativeMemory final : public pei::AddressSpace {
public:
  unsigned PointerSize() const override { return sizeof(void *); }
  bool Read(pei::Address address, std::span<std::uint8_t> out) override;
  bool Write(pei::Address address, std::span<const std::uint8_t> bytes) override;
};

// Stands in for the PEI core. The service and PPI functions are static because the tables hold
// plain function pointers, which have no room for an object.
class HostTarget final : public pei::Target {
public:
  HostTarget();
  ~HostTarget() override;
  // A copied services_table_ would still point at the services_ of the object it was copied from.
  HostTarget(const HostTarget &) = delete;
  HostTarget &operator=(const HostTarget &) = delete;

  void Prepare(pei::Foundation &foundation) override;
  pei::Address PlatformInterface(pei::PlatformPpi which) override;
  pei::Address PlaceBytes(std::span<const std::uint8_t> bytes) override;
  EFI_STATUS CallEntry() override;
  void RunCallbacks(std::span<const pei::PendingCallback> callbacks) override;

  // For tests that call module functions directly after Prepare.
  CONST EFI_PEI_SERVICES **services() { return &services_table_; }
  // foundation_ starts out null, so this must not be called before it has been set.
  pei::Foundation &foundation() { return *foundation_; }
  NativeMemory &memory() { return memory_; }

private:
  static HostTarget &Current();
  void RunPending(pei::PendingCallbacks &pending);
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *, UINTN,
                                     EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  static EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_NOTIFY_DESCRIPTOR *);
  static EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN, VOID **);
  static EFI_STATUS EFIAPI GetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, CONST CHAR16 *,
                                       CONST EFI_GUID *, UINT32 *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI Set8(UINTN, UINT8);
  static EFI_STATUS EFIAPI SetPtr(UINTN, UINTN *, VOID *);
  static EFI_STATUS EFIAPI SetBool(UINTN, BOOLEAN);
  static UINT32 EFIAPI ReadRegister(CONST EFI_PEI_SERVICES **, UINT32);

  pei::Foundation *foundation_ = nullptr;
  NativeMemory memory_;
  CpuState cpu_;
  EFI_PEI_SERVICES services_{};
  // services() hands out the address of this member, so the target must outlive every use of that
  // pointer.
  CONST EFI_PEI_SERVICES *services_table_ = &services_;
  PCD_PPI pcd_{};
  EFI_PEI_READ_ONLY_VARIABLE2_PPI variables_{};
  REGISTER_READ_PPI register_{};
  // Pointer slot, then the IDT itself: the module finds the table just
  // below the IDT base.
  alignas(16) std::uintptr_t idt_[8]{};
  // Growing the vector can move its elements, which would strand pointers into it.
  std::vector<std::uint64_t> pool_;
  // Adding at either end of a deque leaves the existing elements where they are, so addresses of
  // earlier buffers stay good.
  std::deque<std::vector<std::uint8_t>> placed_;
};

} // namespace host
