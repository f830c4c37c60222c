/*
 * Records PPIs and notifications and works out which callbacks are due, without running any
 * itself. Install, InstallPlatformPpi and Notify append entries and hand back a PendingCallbacks
 * that matches the new ones against the opposite list, while ProcessDispatch hands back one that
 * makes pass after pass until neither list has grown. The caller pulls one callback at a time with
 * Next and runs it before pulling again, because matching rereads descriptors. A PendingCallbacks
 * holds pointers to the database and the address space, so both must outlive it.
 */
#include "PpiDatabase.h"

#include <array>
#include <utility>

#include "Guid.h"

namespace pei {

namespace {

// One entry as read during validation; it becomes an InstalledPpi or a Notification only after its
// whole list has been accepted.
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

// A descriptor's fields: flags, GUID pointer, then the interface or the
// notify function, each a pointer wide.
enum class Field { Flags, Guid, Target };

// The enumerators serve as indexes, so their order is the memory layout: Target lies at offset 8
// with 4-byte pointers and at 16 with 8-byte ones.
std::optional<Address> ReadField(AddressSpace &memory, Address descriptor, Field field) {
  return memory.ReadPointer(descriptor + static_cast<unsigned>(field) * memory.PointerSize());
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
    // Entries are three pointers wide: entry 2 starts at list + 24 with 4-byte pointers and at
    // list + 48 with 8-byte ones.
    Address at = list + Address{i} * 3 * width;
    auto flags = ReadField(memory, at, Field::Flags);
    auto guid_ptr = ReadField(memory, at, Field::Guid);
    auto target = ReadField(memory, at, Field::Target);
    if (!flags || !guid_ptr || !target || !accept(*flags))
      return false;
    auto guid = ReadGuidAt(memory, *guid_ptr);
    if (!guid)
      return false;
    out.push_back({*flags, *guid, at, *target});
    if (*flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      return true;
  }
  // No terminate bit within kMaxListEntries entries. As with the other failures, `out` may already
  // hold earlier entries, so a caller must discard it on false.
  return false;
}

} // namespace

PendingCallbacks::PendingCallbacks(PpiDatabase &db, AddressSpace &memory, Walk walk)
    : db_(&db), memory_(&memory) {
  Start(walk);
}

// The loop and pass members are left alone: NextDispatchWalk starts its walks through here and
// needs them when the walk ends.
void PendingCallbacks::Start(Walk walk) {
  walk_ = walk;
  notify_ = walk.notify_first;
  ppi_ = walk.ppi_first;
  check_guid_.reset();
}

// A null db_ marks the end. Once it is cleared, later calls return nothing, even if the lists have
// grown since.
std::optional<PendingCallback> PendingCallbacks::Next() {
  while (db_ != nullptr) {
    if (std::optional<PendingCallback> next = NextInWalk())
      return next;
    if (loop_ == DispatchLoop::None || !NextDispatchWalk())
      db_ = nullptr;
  }
  return std::nullopt;
}

// ProcessNotify: for each notification of the walk, its GUID pointer read
// once; for each PPI, both GUIDs compared as they are now; on a match, the
// notify function and the interface read as they are now.
std::optional<PendingCallback> PendingCallbacks::NextInWalk() {
  AddressSpace &memory = *memory_;
  // The three cursors move together: a new notification starts again at the first PPI with no GUID
  // pointer read. Returning a match skips this step, so the next call resumes with the same
  // notification at the following PPI.
  for (; notify_ < walk_.notify_last; ++notify_, ppi_ = walk_.ppi_first, check_guid_.reset()) {
    // Fetched by index on each call, since a callback run in between may have grown the vector and
    // moved its elements.
    const Notification &note = db_->list(walk_.list)[notify_];
    const bool platform = note.descriptor == 0;
    // Kept across calls, so a callback that redirects this pointer does not affect the
    // notification's remaining PPIs, whereas a change to the GUID bytes it leads to does.
    if (!platform && ppi_ == walk_.ppi_first && !check_guid_)
      check_guid_ = ReadField(memory, note.descriptor, Field::Guid);
    if (!platform && !check_guid_)
      continue;
    while (ppi_ < walk_.ppi_last) {
      // The cursor advances before the match is tested, so a pair that was returned is not offered
      // again.
      const InstalledPpi &ppi = db_->installed_[ppi_++];
      const std::optional<EFI_GUID> ppi_guid = db_->GuidNow(memory, ppi);
      if (!ppi_guid)
        continue;
      const std::optional<EFI_GUID> note_guid =
          platform ? std::optional(note.guid) : ReadGuidAt(memory, *check_guid_);
      if (!note_guid || !SameGuid(*note_guid, *ppi_guid))
        continue;
      const std::optional<Address> notify =
          platform ? std::optional(note.notify) : ReadField(memory, note.descriptor, Field::Target);
      const std::optional<Address> interface = db_->InterfaceNow(memory, ppi);
      if (!notify || !interface)
        continue;
      return PendingCallback{*notify, note.descriptor, *interface};
    }
  }
  return std::nullopt;
}

// The two loops of ProcessDispatchNotifyList, one pass at a time; each pass
// records how far it got only once all of its callbacks have run.
bool PendingCallbacks::NextDispatchWalk() {
  PpiDatabase &db = *db_;
  // False on the first call, which follows the empty starting walk, so nothing is recorded then.
  // Later the bound fixed at the start of the pass is stored, not the current size: entries its
  // callbacks added still count as new.
  if (std::exchange(pass_open_, false)) {
    if (loop_ == DispatchLoop::NewNotifications)
      db.dispatches_dispatched_ = pass_end_;
    else
      db.ppis_dispatched_ = pass_end_;
  }
  for (;;) {
    if (loop_ == DispatchLoop::NewNotifications) {
      // Say 3 PPIs were recorded as dispatched and no notifications, then one notification and two
      // PPIs are added. The first pass matches notification 0 against PPIs 0 to 2, the second
      // matches it against PPIs 3 and 4, so each pair is visited once.
      if (db.dispatches_dispatched_ != db.dispatches_.size()) {
        pass_end_ = db.dispatches_.size();
        Start({NotifyList::Dispatch, db.dispatches_dispatched_, pass_end_, 0, db.ppis_dispatched_});
        return pass_open_ = true;
      }
      loop_ = DispatchLoop::NewPpis;
    }
    if (db.ppis_dispatched_ != db.installed_.size()) {
      pass_end_ = db.installed_.size();
      // Only notifications already recorded take part. Newer ones meet these PPIs in a later
      // NewNotifications pass, whose PPI range by then includes them.
      Start({NotifyList::Dispatch, 0, db.dispatches_dispatched_, db.ppis_dispatched_, pass_end_});
      return pass_open_ = true;
    }
    if (db.dispatches_dispatched_ == db.dispatches_.size())
      return false;
    loop_ = DispatchLoop::NewNotifications;
  }
}

std::optional<EFI_GUID> PpiDatabase::GuidNow(AddressSpace &memory, const InstalledPpi &ppi) const {
  if (ppi.descriptor == 0)
    return ppi.guid;
  const std::optional<Address> guid = ReadField(memory, ppi.descriptor, Field::Guid);
  return guid ? ReadGuidAt(memory, *guid) : std::nullopt;
}

std::optional<Address> PpiDatabase::InterfaceNow(AddressSpace &memory,
                                                 const InstalledPpi &ppi) const {
  if (ppi.descriptor == 0)
    return ppi.interface;
  return ReadField(memory, ppi.descriptor, Field::Target);
}

EFI_STATUS PpiDatabase::Install(AddressSpace &memory, Address list, PendingCallbacks &fire) {
  std::vector<RawDescriptor> entries;
  auto is_ppi = [](std::uint64_t flags) { return (flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0; };
  // The whole list is checked before anything is stored, so a bad entry leaves both the database
  // and `fire` as they were.
  if (!ReadDescriptorList(memory, list, is_ppi, entries))
    return EFI_INVALID_PARAMETER;

  // Taken before the append: with 4 PPIs present and 2 in the list, the walk covers PPIs 4 and 5.
  // Duplicate GUIDs are kept and count as further instances.
  const std::size_t first_new = installed_.size();
  for (const RawDescriptor &d : entries)
    installed_.push_back({d.address, d.guid, d.target});
  fire = PendingCallbacks(
      *this, memory, {NotifyList::Callback, 0, callbacks_.size(), first_new, installed_.size()});
  return EFI_SUCCESS;
}

void PpiDatabase::InstallPlatformPpi(AddressSpace &memory, const EFI_GUID &guid, Address interface,
                                     PendingCallbacks &fire) {
  const std::size_t first_new = installed_.size();
  installed_.push_back({0, guid, interface});
  fire = PendingCallbacks(
      *this, memory, {NotifyList::Callback, 0, callbacks_.size(), first_new, installed_.size()});
}

// Only appends; nothing is matched here. A dispatch entry added before MarkDispatched is counted
// there as done with the PPIs present, so it fires only for later ones.
void PpiDatabase::NotifyPlatform(NotifyList which, const EFI_GUID &guid, Address tag) {
  const std::uint32_t type = which == NotifyList::Callback ? EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK
                                                           : EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  (which == NotifyList::Callback ? callbacks_ : dispatches_).push_back({0, type, guid, tag});
}

EFI_STATUS PpiDatabase::Locate(AddressSpace &memory, Address guid_ptr, std::uint64_t instance,
                               Address descriptor_out, Address ppi_out) {
  auto guid = ReadGuidAt(memory, guid_ptr);
  if (!guid)
    return EFI_INVALID_PARAMETER;
  std::uint64_t seen = 0;
  for (const InstalledPpi &p : installed_) {
    const std::optional<EFI_GUID> now = GuidNow(memory, p);
    if (!now || !SameGuid(*now, *guid))
      continue;
    // Counts matches in installation order from zero, so instance 1 passes over the first match
    // and stops at the second. Entries whose GUID cannot be read are not counted.
    if (seen++ != instance)
      continue;
    // Either output may be 0 if the caller does not want it. A platform PPI reports descriptor 0.
    if (descriptor_out != 0 && !memory.WritePointer(descriptor_out, p.descriptor)) {
      return EFI_INVALID_PARAMETER;
    }
    const std::optional<Address> interface = InterfaceNow(memory, p);
    if (ppi_out != 0 && (!interface || !memory.WritePointer(ppi_out, *interface))) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PpiDatabase::Notify(AddressSpace &memory, Address list, PendingCallbacks &fire) {
  std::vector<RawDescriptor> entries;
  auto is_notify = [](std::uint64_t flags) {
    return (flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0;
  };
  if (!ReadDescriptorList(memory, list, is_notify, entries))
    return EFI_INVALID_PARAMETER;

  // PeiNotifyPpi: the callback bit decides the list; a descriptor with both
  // bits is a callback only. Dispatch notifications wait for the entry point
  // to return (ProcessDispatch).
  const std::size_t first_new = callbacks_.size();
  // One list may mix both types. If it holds dispatch entries only, callbacks_ does not grow and
  // the walk below has no notifications to visit.
  for (const RawDescriptor &d : entries) {
    const bool callback = (d.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    (callback ? callbacks_ : dispatches_)
        .push_back({d.address, static_cast<std::uint32_t>(d.flags), d.guid, d.target});
  }
  // A callback on a PPI that is already there fires at once, once per
  // instance.
  fire = PendingCallbacks(
      *this, memory, {NotifyList::Callback, first_new, callbacks_.size(), 0, installed_.size()});
  return EFI_SUCCESS;
}

bool PpiDatabase::InstalledNow(AddressSpace &memory, const EFI_GUID &guid) const {
  for (const InstalledPpi &p : installed_) {
    const std::optional<EFI_GUID> now = GuidNow(memory, p);
    if (now && SameGuid(*now, guid))
      return true;
  }
  return false;
}

void PpiDatabase::MarkDispatched() {
  ppis_dispatched_ = installed_.size();
  dispatches_dispatched_ = dispatches_.size();
}

PendingCallbacks PpiDatabase::ProcessDispatch(AddressSpace &memory) {
  // An empty walk, so the first Next goes straight on to NextDispatchWalk, which picks its bounds
  // at that moment.
  PendingCallbacks pending(*this, memory, {NotifyList::Dispatch, 0, 0, 0, 0});
  pending.loop_ = PendingCallbacks::DispatchLoop::NewNotifications;
  return pending;
}

std::vector<Notification> PpiDatabase::notifications() const {
  std::vector<Notification> all = callbacks_;
  all.insert(all.end(), dispatches_.begin(), dispatches_.end());
  return all;
}

} // namespace pei
