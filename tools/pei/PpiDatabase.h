// The PPI database and its notifications, as a PI PEI Foundation keeps them:
// by the descriptor's address, never by a copy. The GUID, interface and
// notify function are read from the caller's memory each time the core would
// read them (matching, locating, calling), so a descriptor changed after its
// registration behaves as under the real core. Descriptor lists are read
// through the caller's AddressSpace, so one model serves native and guest
// callers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "AddressSpace.h"
#include "PiPei.h"

namespace pei {

struct InstalledPpi {
  Address descriptor; // 0 for PPIs the platform put in place without one
  // As they were at installation: what reports and traces name. Matching and
  // locating read a module's descriptor again.
  EFI_GUID guid;
  Address interface;
};

// The core keeps two lists; a descriptor with both notify-type bits goes on
// the callback list alone.
enum class NotifyList { Callback, Dispatch };

struct Notification {
  Address descriptor; // 0 for the platform's own notifications
  // As they were at registration (for the platform's: what it is and the tag
  // its callback carries in place of a function).
  std::uint32_t flags;
  EFI_GUID guid;
  Address notify;
};

// A callback the caller of the service must run: (services table pointer,
// descriptor, interface). A platform notification has descriptor 0 and its
// tag in `notify`.
struct PendingCallback {
  Address notify;
  Address descriptor;
  Address interface;
};

class PpiDatabase;

// What the core's ProcessNotify walks, matched one (notification, PPI) pair
// at a time: the caller runs each callback before asking for the next, so
// that what a callback changes (descriptors, lists) is seen as the core
// sees it. The bounds of a walk are fixed when it starts, so a nested
// installation or registration is the nested call's to fire.
class PendingCallbacks {
public:
  PendingCallbacks() = default; // nothing to run

  std::optional<PendingCallback> Next();

private:
  friend class PpiDatabase;
  struct Walk {
    NotifyList list = NotifyList::Callback;
    std::size_t notify_first = 0, notify_last = 0, ppi_first = 0, ppi_last = 0;
  };
  // ProcessDispatchNotifyList: which of its two loops runs, and the count
  // its pass will record once done.
  enum class DispatchLoop { None, NewNotifications, NewPpis };

  PendingCallbacks(PpiDatabase &db, AddressSpace &memory, Walk walk);
  void Start(Walk walk);
  std::optional<PendingCallback> NextInWalk();
  bool NextDispatchWalk();

  PpiDatabase *db_ = nullptr;
  AddressSpace *memory_ = nullptr;
  Walk walk_;
  std::size_t notify_ = 0, ppi_ = 0;
  std::optional<Address> check_guid_; // the notification's GUID pointer
  DispatchLoop loop_ = DispatchLoop::None;
  std::size_t pass_end_ = 0;
  bool pass_open_ = false;
};

class PpiDatabase {
public:
  // Descriptor lists longer than this are refused rather than walked on.
  static constexpr unsigned kMaxListEntries = 64;

  EFI_STATUS Install(AddressSpace &memory, Address list, PendingCallbacks &fire);
  EFI_STATUS Locate(AddressSpace &memory, Address guid, std::uint64_t instance,
                    Address descriptor_out, Address ppi_out);
  EFI_STATUS Notify(AddressSpace &memory, Address list, PendingCallbacks &fire);

  // The platform's own installation and registration, outside any module's
  // call. A platform notification fires as a PendingCallback with
  // descriptor 0 and `tag` as its notify.
  void InstallPlatformPpi(AddressSpace &memory, const EFI_GUID &guid, Address interface,
                          PendingCallbacks &fire);
  void NotifyPlatform(NotifyList list, const EFI_GUID &guid, Address tag);

  // The core's record of what it has dispatched notifications for: set once
  // the PEIMs before the module are done, as the core leaves it.
  void MarkDispatched();
  // What the core runs once an entry point has returned
  // (ProcessDispatchNotifyList): dispatch notifications registered since
  // against every PPI installed before, then PPIs installed since against
  // every dispatch notification, again until neither list grew.
  PendingCallbacks ProcessDispatch(AddressSpace &memory);

  // Whether LocatePpi would find an instance of `guid` now.
  bool InstalledNow(AddressSpace &memory, const EFI_GUID &guid) const;

  const std::vector<InstalledPpi> &installed() const { return installed_; }
  // Both lists, for reports: callback notifications first.
  std::vector<Notification> notifications() const;
  const std::vector<Notification> &list(NotifyList which) const {
    return which == NotifyList::Callback ? callbacks_ : dispatches_;
  }

private:
  friend class PendingCallbacks;
  // The GUID and interface of an installed PPI as the core would read them
  // now; nothing where its descriptor can no longer be read (the core
  // would fault or read garbage: the model counts it as no match).
  std::optional<EFI_GUID> GuidNow(AddressSpace &memory, const InstalledPpi &ppi) const;
  std::optional<Address> InterfaceNow(AddressSpace &memory, const InstalledPpi &ppi) const;

  std::vector<InstalledPpi> installed_;
  std::vector<Notification> callbacks_;
  std::vector<Notification> dispatches_;
  std::size_t ppis_dispatched_ = 0;
  std::size_t dispatches_dispatched_ = 0;
};

} // namespace pei
