/*
 * Puts one frame around the modelled services: save the in-out values, run the operation, record
 * the call and hand its result back. The PPI, pool and variable services run through Serve, where
 * a forced status can replace theirs; the PCD and register services do not. The work itself is
 * done by the member models, such as ppis and pool, while this layer checks the services table
 * pointer where the service takes one. The two queries at the end look at the PPI database the
 * calls have built up.
 */
#include "Foundation.h"

#include <fmt/format.h>

#include <utility>

#include "CallDecoding.h"
#include "Guid.h"
#include "Ppi/HashSource.h"
#include "Ppi/SecurityConfigPublished.h"

namespace pei {

// Must run before the operation, which may overwrite the sizes it saves. With tracing off no
// memory is read and the result is empty.
Foundation::InValues Foundation::Before(Service service, AddressSpace *memory,
                                        std::span<const std::uint64_t> args) {
  if (!trace_calls_)
    return {};
  return ReadInValues(Info(service), args, {memory, services_table_pointer, &ppis, &namer_});
}

std::uint64_t Foundation::Record(Service service, AddressSpace *memory,
                                 std::span<const std::uint64_t> args, const InValues &in,
                                 std::uint64_t result) {
  // Taken and cleared even when tracing is off, so that a return address noted for one call cannot
  // be attached to a later one.
  const std::optional<Address> caller = std::exchange(caller_, std::nullopt);
  if (!trace_calls_)
    return result;
  const ServiceInfo &info = Info(service);
  ServiceCallEvent call{phase_, service, std::vector<std::uint64_t>(args.begin(), args.end()),
                        result, {},      {}};
  // Decoding happens after the operation, so output pointers show what was stored, and an
  // interface installed by this very call can already be named.
  call.decoded = DecodeArguments(info, call.args, in, result,
                                 {memory, services_table_pointer, &ppis, &namer_});
  if (caller)
    call.caller = CallerLocation(namer_, *caller);
  trace_.push_back(std::move(call));
  return result;
}

// A forced error is returned without running the operation, so the call has no side effects. A
// forced non-error status lets it run and replaces only a successful outcome: with a warning
// forced, an operation that ends in EFI_NOT_FOUND still returns EFI_NOT_FOUND.
template <typename Operation> EFI_STATUS Foundation::Serve(Service service, Operation operation) {
  auto forced = forced_.find(service);
  if (forced != forced_.end() && EFI_ERROR(forced->second))
    return forced->second;
  EFI_STATUS status = operation();
  if (forced != forced_.end() && !EFI_ERROR(status))
    return forced->second;
  return status;
}

// The pointer is only compared by value, never followed.
void Foundation::CheckServices(Service service, Address services) {
  if (services != services_table_pointer) {
    Fault(fmt::format("{} called with services table pointer {:#x}, not {:#x}", Info(service).name,
                      services, services_table_pointer));
  }
}

// Callbacks made due by the installation are left to the caller through `fire`; a forced error
// leaves it untouched, since Install is then not reached.
EFI_STATUS Foundation::InstallPpi(AddressSpace &memory, Address services, Address list,
                                  PendingCallbacks &fire) {
  CheckServices(Service::InstallPpi, services);
  // The order must match the service's parameter table, because decoding pairs arguments and
  // parameters by index. The same holds for the other services.
  const std::uint64_t args[] = {services, list};
  const InValues in = Before(Service::InstallPpi, &memory, args);
  return static_cast<EFI_STATUS>(
      Record(Service::InstallPpi, &memory, args, in,
             Serve(Service::InstallPpi, [&] { return ppis.Install(memory, list, fire); })));
}

// Both output addresses are passed on as given and are decoded for the trace only once Locate has
// returned.
EFI_STATUS Foundation::LocatePpi(AddressSpace &memory, Address services, Address guid,
                                 std::uint64_t instance, Address descriptor_out, Address ppi_out) {
  CheckServices(Service::LocatePpi, services);
  const std::uint64_t args[] = {services, guid, instance, descriptor_out, ppi_out};
  const InValues in = Before(Service::LocatePpi, &memory, args);
  return static_cast<EFI_STATUS>(
      Record(Service::LocatePpi, &memory, args, in, Serve(Service::LocatePpi, [&] {
               return ppis.Locate(memory, guid, instance, descriptor_out, ppi_out);
             })));
}

// Has the shape of InstallPpi, but the list holds notify descriptors, and Notify may also hand
// back callbacks through `fire`.
EFI_STATUS Foundation::NotifyPpi(AddressSpace &memory, Address services, Address list,
                                 PendingCallbacks &fire) {
  CheckServices(Service::NotifyPpi, services);
  const std::uint64_t args[] = {services, list};
  const InValues in = Before(Service::NotifyPpi, &memory, args);
  return static_cast<EFI_STATUS>(
      Record(Service::NotifyPpi, &memory, args, in,
             Serve(Service::NotifyPpi, [&] { return ppis.Notify(memory, list, fire); })));
}

// With an error forced, the pool is not asked at all, so nothing is allocated and the output is
// not written.
EFI_STATUS Foundation::AllocatePool(AddressSpace &memory, Address services, std::uint64_t size,
                                    Address buffer_out) {
  CheckServices(Service::AllocatePool, services);
  const std::uint64_t args[] = {services, size, buffer_out};
  const InValues in = Before(Service::AllocatePool, &memory, args);
  return static_cast<EFI_STATUS>(Record(
      Service::AllocatePool, &memory, args, in,
      Serve(Service::AllocatePool, [&] { return pool.Allocate(memory, size, buffer_out); })));
}

// Called through a PPI, it receives `self` in place of the services table, so there is no table
// pointer to check. `self` is only traced; the variable store does not get it.
EFI_STATUS Foundation::GetVariable(AddressSpace &memory, Address self, Address name, Address guid,
                                   Address attributes, Address size, Address data) {
  const std::uint64_t args[] = {self, name, guid, attributes, size, data};
  const InValues in = Before(Service::GetVariable, &memory, args);
  return static_cast<EFI_STATUS>(
      Record(Service::GetVariable, &memory, args, in, Serve(Service::GetVariable, [&] {
               return variables.GetVariable(memory, name, guid, attributes, size, data);
             })));
}

// Both arguments are plain values, so the record needs neither memory nor saved in-out values.
EFI_STATUS Foundation::Set8(std::uint64_t token, std::uint8_t value) {
  const std::uint64_t args[] = {token, value};
  return static_cast<EFI_STATUS>(Record(Service::Set8, nullptr, args, {}, pcd.Set8(token, value)));
}

EFI_STATUS Foundation::SetBool(std::uint64_t token, std::uint8_t value) {
  const std::uint64_t args[] = {token, value};
  return static_cast<EFI_STATUS>(
      Record(Service::SetBool, nullptr, args, {}, pcd.SetBool(token, value)));
}

// Here the size is an address, so its value is saved before the PCD model gets a chance to change
// it.
EFI_STATUS Foundation::SetPtr(AddressSpace &memory, std::uint64_t token, Address size,
                              Address buffer) {
  const std::uint64_t args[] = {token, size, buffer};
  const InValues in = Before(Service::SetPtr, &memory, args);
  return static_cast<EFI_STATUS>(
      Record(Service::SetPtr, &memory, args, in, pcd.SetPtr(memory, token, size, buffer)));
}

// The result is a register value, not a status; it passes through Record as 64 bits and is
// narrowed again on return.
std::uint32_t Foundation::ReadRegister(Address services, std::uint32_t index) {
  CheckServices(Service::ReadRegister, services);
  const std::uint64_t args[] = {services, index};
  return static_cast<std::uint32_t>(
      Record(Service::ReadRegister, nullptr, args, {}, registers.ReadRegister(services, index)));
}

// The announcement is the GUID installed with a null interface; the same GUID with a non-null
// interface does not count.
bool Foundation::Announced() const {
  for (const InstalledPpi &p : ppis.installed()) {
    if (SameGuid(p.guid, SECURITY_CONFIG_PUBLISHED_PPI_GUID) && p.interface == 0)
      return true;
  }
  return false;
}

// Matches on the GUID alone, whatever function is to be notified.
bool Foundation::HashSourceNotifyRegistered() const {
  for (const Notification &n : ppis.notifications()) {
    if (SameGuid(n.guid, HASH_SOURCE_PPI_GUID))
      return true;
  }
  return false;
}

} // namespace pei
