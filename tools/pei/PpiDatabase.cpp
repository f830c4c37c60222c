#include "PpiDatabase.h"

#include <algorithm>
#include <array>

#include "Guid.h"

namespace pei {

namespace {

struct RawDescriptor {
  std::uint64_t flags;
  EFI_GUID guid;
  Address address;
  Address target; // Ppi or Notify
};

std::optional<EFI_GUID> ReadGuidAt(AddressSpace &memory, Address at) {
  if (at == 0)
    return std::nullopt;
  std::array<std::uint8_t, 16> bytes;
  if (!memory.Read(at, bytes))
    return std::nullopt;
  return GuidFromBytes(bytes);
}

// Walks a descriptor list up to the entry with the terminate bit; every entry
// must pass `accept`. Any failure refuses the whole list.
template <typename Accept>
bool ReadDescriptorList(AddressSpace &memory, Address list, Accept accept,
                        std::vector<RawDescriptor> &out) {
  if (list == 0)
    return false;
  const unsigned width = memory.PointerSize();
  for (unsigned i = 0; i < PpiDatabase::kMaxListEntries; ++i) {
    Address at = list + Address{i} * 3 * width;
    auto flags = memory.ReadPointer(at);
    auto guid_ptr = memory.ReadPointer(at + width);
    auto target = memory.ReadPointer(at + 2 * width);
    if (!flags || !guid_ptr || !target || !accept(*flags))
      return false;
    auto guid = ReadGuidAt(memory, *guid_ptr);
    if (!guid)
      return false;
    out.push_back({*flags, *guid, at, *target});
    if (*flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      return true;
  }
  return false;
}

} // namespace

void PpiDatabase::FireForNewPpis(std::size_t first_new, std::size_t notification_bound,
                                 std::vector<PendingCallback> &fire) const {
  for (std::size_t n = 0; n < notification_bound; ++n) {
    const Notification &note = notifications_[n];
    if (!(note.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK))
      continue;
    for (std::size_t p = first_new; p < installed_.size(); ++p) {
      if (SameGuid(note.guid, installed_[p].guid)) {
        fire.push_back({note.notify, note.descriptor, installed_[p].interface});
      }
    }
  }
}

void PpiDatabase::CollectDispatch(std::size_t notify_first, std::size_t notify_last,
                                  std::size_t ppi_first, std::size_t ppi_last,
                                  std::vector<PendingCallback> &fire) const {
  notify_last = std::min(notify_last, notifications_.size());
  ppi_last = std::min(ppi_last, installed_.size());
  for (std::size_t n = notify_first; n < notify_last; ++n) {
    const Notification &note = notifications_[n];
    if (!(note.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH))
      continue;
    for (std::size_t p = ppi_first; p < ppi_last; ++p) {
      if (SameGuid(note.guid, installed_[p].guid))
        fire.push_back({note.notify, note.descriptor, installed_[p].interface});
    }
  }
}

EFI_STATUS PpiDatabase::Install(AddressSpace &memory, Address list,
                                std::vector<PendingCallback> &fire) {
  std::vector<RawDescriptor> entries;
  auto is_ppi = [](std::uint64_t flags) { return (flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0; };
  if (!ReadDescriptorList(memory, list, is_ppi, entries))
    return EFI_INVALID_PARAMETER;

  // The callbacks to run are fixed now: a callback that installs or
  // registers more handles its own new entries, so nothing fires twice.
  const std::size_t first_new = installed_.size();
  for (const RawDescriptor &d : entries)
    installed_.push_back({d.guid, d.address, d.target});
  FireForNewPpis(first_new, notifications_.size(), fire);
  return EFI_SUCCESS;
}

void PpiDatabase::InstallPlatformPpi(const EFI_GUID &guid, Address interface, Address descriptor,
                                     std::vector<PendingCallback> &fire) {
  const std::size_t first_new = installed_.size();
  installed_.push_back({guid, descriptor, interface});
  FireForNewPpis(first_new, notifications_.size(), fire);
}

EFI_STATUS PpiDatabase::Locate(AddressSpace &memory, Address guid_ptr, std::uint64_t instance,
                               Address descriptor_out, Address ppi_out) {
  auto guid = ReadGuidAt(memory, guid_ptr);
  if (!guid)
    return EFI_INVALID_PARAMETER;
  std::uint64_t seen = 0;
  for (const InstalledPpi &p : installed_) {
    if (!SameGuid(p.guid, *guid))
      continue;
    if (seen++ != instance)
      continue;
    if (descriptor_out != 0 && !memory.WritePointer(descriptor_out, p.descriptor)) {
      return EFI_INVALID_PARAMETER;
    }
    if (ppi_out != 0 && !memory.WritePointer(ppi_out, p.interface)) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::Notify(AddressSpace &memory, Address list,
                               std::vector<PendingCallback> &fire) {
  std::vector<RawDescriptor> entries;
  auto is_notify = [](std::uint64_t flags) {
    return (flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0;
  };
  if (!ReadDescriptorList(memory, list, is_notify, entries))
    return EFI_INVALID_PARAMETER;

  const std::size_t installed_bound = installed_.size();
  for (const RawDescriptor &d : entries) {
    notifications_.push_back({static_cast<std::uint32_t>(d.flags), d.guid, d.address, d.target});
    // A callback on a PPI that is already there fires at once, once per
    // instance. Dispatch-type notifications wait for the entry point to
    // return (CollectDispatch).
    if (!(d.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK))
      continue;
    for (std::size_t p = 0; p < installed_bound; ++p) {
      if (SameGuid(d.guid, installed_[p].guid)) {
        fire.push_back({d.target, d.address, installed_[p].interface});
      }
    }
  }
  return EFI_SUCCESS;
}

} // namespace pei
