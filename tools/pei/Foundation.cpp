#include "Foundation.h"

#include <fmt/format.h>

#include "Guid.h"
#include "Ppi/HashSource.h"
#include "Ppi/SecurityConfigPublished.h"

namespace pei {

std::uint64_t Foundation::Record(Service service, std::vector<std::uint64_t> args,
                                 std::uint64_t result) {
  if (trace_calls_)
    calls_.push_back({phase_, service, Info(service).name.data(), std::move(args), result});
  return result;
}

template <typename Operation> EFI_STATUS Foundation::Serve(Service service, Operation operation) {
  auto forced = forced_.find(Info(service).name);
  if (forced != forced_.end() && EFI_ERROR(forced->second))
    return forced->second;
  EFI_STATUS status = operation();
  if (forced != forced_.end() && !EFI_ERROR(status))
    return forced->second;
  return status;
}

void Foundation::CheckServices(Service service, Address services) {
  if (services != services_table_pointer) {
    Fault(fmt::format("{} called with services table pointer {:#x}, not {:#x}", Info(service).name,
                      services, services_table_pointer));
  }
}

EFI_STATUS Foundation::InstallPpi(AddressSpace &memory, Address services, Address list,
                                  std::vector<PendingCallback> &fire) {
  CheckServices(Service::InstallPpi, services);
  return static_cast<EFI_STATUS>(
      Record(Service::InstallPpi, {services, list},
             Serve(Service::InstallPpi, [&] { return ppis.Install(memory, list, fire); })));
}

EFI_STATUS Foundation::LocatePpi(AddressSpace &memory, Address services, Address guid,
                                 std::uint64_t instance, Address descriptor_out, Address ppi_out) {
  CheckServices(Service::LocatePpi, services);
  return static_cast<EFI_STATUS>(
      Record(Service::LocatePpi, {services, guid, instance, descriptor_out, ppi_out},
             Serve(Service::LocatePpi,
                   [&] { return ppis.Locate(memory, guid, instance, descriptor_out, ppi_out); })));
}

EFI_STATUS Foundation::NotifyPpi(AddressSpace &memory, Address services, Address list,
                                 std::vector<PendingCallback> &fire) {
  CheckServices(Service::NotifyPpi, services);
  return static_cast<EFI_STATUS>(
      Record(Service::NotifyPpi, {services, list},
             Serve(Service::NotifyPpi, [&] { return ppis.Notify(memory, list, fire); })));
}

EFI_STATUS Foundation::AllocatePool(AddressSpace &memory, Address services, std::uint64_t size,
                                    Address buffer_out) {
  CheckServices(Service::AllocatePool, services);
  return static_cast<EFI_STATUS>(Record(
      Service::AllocatePool, {services, size, buffer_out},
      Serve(Service::AllocatePool, [&] { return pool.Allocate(memory, size, buffer_out); })));
}

EFI_STATUS Foundation::GetVariable(AddressSpace &memory, Address self, Address name, Address guid,
                                   Address attributes, Address size, Address data) {
  return static_cast<EFI_STATUS>(
      Record(Service::GetVariable, {self, name, guid, attributes, size, data},
             Serve(Service::GetVariable, [&] {
               return variables.GetVariable(memory, name, guid, attributes, size, data);
             })));
}

EFI_STATUS Foundation::Set8(std::uint64_t token, std::uint8_t value) {
  return static_cast<EFI_STATUS>(Record(Service::Set8, {token, value}, pcd.Set8(token, value)));
}

EFI_STATUS Foundation::SetBool(std::uint64_t token, std::uint8_t value) {
  return static_cast<EFI_STATUS>(
      Record(Service::SetBool, {token, value}, pcd.SetBool(token, value)));
}

EFI_STATUS Foundation::SetPtr(AddressSpace &memory, std::uint64_t token, Address size,
                              Address buffer) {
  return static_cast<EFI_STATUS>(
      Record(Service::SetPtr, {token, size, buffer}, pcd.SetPtr(memory, token, size, buffer)));
}

std::uint32_t Foundation::ReadRegister(Address services, std::uint32_t index) {
  CheckServices(Service::ReadRegister, services);
  return static_cast<std::uint32_t>(
      Record(Service::ReadRegister, {services, index}, registers.ReadRegister(services, index)));
}

bool Foundation::Announced() const {
  for (const InstalledPpi &p : ppis.installed()) {
    if (SameGuid(p.guid, SECURITY_CONFIG_PUBLISHED_PPI_GUID) && p.interface == 0)
      return true;
  }
  return false;
}

bool Foundation::HashSourceNotifyRegistered() const {
  for (const Notification &n : ppis.notifications()) {
    if (SameGuid(n.guid, HASH_SOURCE_PPI_GUID))
      return true;
  }
  return false;
}

} // namespace pei
