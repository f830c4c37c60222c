/*
 * Lets the module run as native code in this process against a pei::Foundation model. The
 * constructor fills the service and PPI tables with static functions; each finds its target
 * through the thread's `current` pointer and passes the call on to the foundation, with pointers
 * turned into plain addresses. Prepare has to run on the calling thread before CallEntry or
 * RunCallbacks, since it sets the foundation, the pool and that pointer. Callbacks queued during
 * an install or notify call run before that call returns to the module.
 */
#include "HostTarget.h"

#include <cstring>

#include "SecurityConfigPei.h"
#include "ServiceLayout.h"

namespace host {

namespace {
// The table functions get no HostTarget argument, so this is how they find theirs. Prepare sets it
// for its own thread only.
thread_local HostTarget *current = nullptr;

template <typename T> pei::Address A(T *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// Native pointers below the first page are never valid; anything else is
// trusted to be memory the module or the platform owns.
bool Plausible(pei::Address address, std::size_t size) {
  // The second test refuses a range whose end wraps past the top of the address type. A null
  // pointer arrives as 0 and fails the first.
  return address >= 4096 && address + size >= address;
}
} // namespace

bool NativeMemory::Read(pei::Address address, std::span<std::uint8_t> out) {
  if (!Plausible(address, out.size()))
    return false;
  std::memcpy(out.data(), reinterpret_cast<const void *>(address), out.size());
  return true;
}

bool NativeMemory::Write(pei::Address address, std::span<const std::uint8_t> bytes) {
  if (!Plausible(address, bytes.size()))
    return false;
  std::memcpy(reinterpret_cast<void *>(address), bytes.data(), bytes.size());
  return true;
}

HostTarget::HostTarget() {
  services_.InstallPpi = InstallPpi;
  services_.LocatePpi = LocatePpi;
  services_.NotifyPpi = NotifyPpi;
  services_.AllocatePool = AllocatePool;
  pcd_.Set8 = Set8;
  pcd_.SetPtr = SetPtr;
  pcd_.SetBool = SetBool;
  variables_.GetVariable = GetVariable;
  register_.ReadRegister = ReadRegister;
  // The slot right below the IDT base holds the services table pointer, which is where PEI code on
  // x86 looks for it. These lines store addresses of members, so the object must stay where it was
  // built.
  idt_[0] = reinterpret_cast<std::uintptr_t>(&services_table_);
  cpu_.idt_base = reinterpret_cast<std::uintptr_t>(&idt_[1]);
}

HostTarget::~HostTarget() {
  // If another target was prepared on this thread since, its binding is left alone.
  if (current == this) {
    current = nullptr;
    BindCpu(nullptr);
  }
}

HostTarget &HostTarget::Current() {
  return *current;
}

void HostTarget::Prepare(pei::Foundation &foundation) {
  foundation_ = &foundation;
  cpu_.foundation = &foundation;
  // Interfaces placed for an earlier run are not reachable from this one;
  // a target reused for many runs must not keep them all.
  placed_.clear();
  foundation.services_table_pointer = A(&services_table_);
  foundation.module_memory = &memory_;
  // Zeroed anew for each run. The extra unit covers a remainder: 100 / 8 + 1 = 13, where 12 would
  // drop 4 bytes. assign may move the buffer, so set_base has to follow it.
  pool_.assign(foundation.pool.capacity() / 8 + 1, 0);
  foundation.pool.set_base(A(pool_.data()));
  current = this;
  BindCpu(&cpu_);
}

pei::Address HostTarget::PlatformInterface(pei::PlatformPpi which) {
  switch (which) {
  case pei::PlatformPpi::Variable:
    return A(&variables_);
  case pei::PlatformPpi::Pcd:
    return A(&pcd_);
  case pei::PlatformPpi::Register:
    return A(&register_);
  }
  return 0;
}

// Copies the bytes into storage the target owns; the address holds until the next Prepare clears
// placed_.
pei::Address HostTarget::PlaceBytes(std::span<const std::uint8_t> bytes) {
  return A(placed_.emplace_back(bytes.begin(), bytes.end()).data());
}

EFI_STATUS HostTarget::CallEntry() {
  return SecurityConfigPeiEntry(nullptr, &services_table_);
}

void HostTarget::RunCallbacks(std::span<const pei::PendingCallback> callbacks) {
  for (const pei::PendingCallback &c : callbacks) {
    auto notify = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(c.notify);
    notify(&services_table_, reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(c.descriptor),
           reinterpret_cast<VOID *>(c.interface));
  }
}

// Each callback is matched once the one before it has returned.
void HostTarget::RunPending(pei::PendingCallbacks &pending) {
  while (std::optional<pei::PendingCallback> c = pending.Next())
    RunCallbacks(std::span(&*c, 1));
}

EFI_STATUS EFIAPI HostTarget::InstallPpi(CONST EFI_PEI_SERVICES **services,
                                         CONST EFI_PEI_PPI_DESCRIPTOR *list) {
  HostTarget &t = Current();
  pei::PendingCallbacks fire;
  EFI_STATUS status = t.foundation_->InstallPpi(t.memory_, A(services), A(list), fire);
  // Runs whatever the status is, and only after the foundation's own call has returned. A callback
  // may install or notify again; that nested call has a `fire` queue of its own.
  t.RunPending(fire);
  return status;
}

EFI_STATUS EFIAPI HostTarget::LocatePpi(CONST EFI_PEI_SERVICES **services, CONST EFI_GUID *guid,
                                        UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                        VOID **ppi) {
  HostTarget &t = Current();
  return t.foundation_->LocatePpi(t.memory_, A(services), A(guid), instance, A(descriptor), A(ppi));
}

EFI_STATUS EFIAPI HostTarget::NotifyPpi(CONST EFI_PEI_SERVICES **services,
                                        CONST EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  HostTarget &t = Current();
  pei::PendingCallbacks fire;
  EFI_STATUS status = t.foundation_->NotifyPpi(t.memory_, A(services), A(list), fire);
  t.RunPending(fire);
  return status;
}

EFI_STATUS EFIAPI HostTarget::AllocatePool(CONST EFI_PEI_SERVICES **services, UINTN size,
                                           VOID **buffer) {
  HostTarget &t = Current();
  // Prepare set the pool's base to the address of pool_, so addresses counted from that base are
  // native pointers the module can use directly.
  return t.foundation_->AllocatePool(t.memory_, A(services), size, A(buffer));
}

EFI_STATUS EFIAPI HostTarget::GetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *self,
                                          CONST CHAR16 *name, CONST EFI_GUID *guid,
                                          UINT32 *attributes, UINTN *size, VOID *data) {
  HostTarget &t = Current();
  return t.foundation_->GetVariable(t.memory_, A(self), A(name), A(guid), A(attributes), A(size),
                                    A(data));
}

// The value itself is passed, so the foundation needs no memory_ here; SetPtr hands it over for
// the size and buffer behind its pointers.
EFI_STATUS EFIAPI HostTarget::Set8(UINTN token, UINT8 value) {
  return Current().foundation_->Set8(token, value);
}

EFI_STATUS EFIAPI HostTarget::SetPtr(UINTN token, UINTN *size, VOID *buffer) {
  HostTarget &t = Current();
  return t.foundation_->SetPtr(t.memory_, token, A(size), A(buffer));
}

EFI_STATUS EFIAPI HostTarget::SetBool(UINTN token, BOOLEAN value) {
  return Current().foundation_->SetBool(token, value);
}

UINT32 EFIAPI HostTarget::ReadRegister(CONST EFI_PEI_SERVICES **services, UINT32 index) {
  return Current().foundation_->ReadRegister(A(services), index);
}

} // namespace host
