// The PPI database and its notifications, as a PI PEI Foundation keeps them.
// Descriptor lists are read through the caller's AddressSpace, so one model
// serves native and guest callers alike.
#pragma once

#include <cstdint>
#include <vector>

#include "AddressSpace.h"
#include "PiPei.h"

namespace pei {

struct InstalledPpi {
  EFI_GUID guid;
  Address descriptor; // 0 for PPIs the platform put in place without one
  Address interface;
};

struct Notification {
  std::uint32_t flags;
  EFI_GUID guid;
  Address descriptor;
  Address notify;
};

// A callback the caller of the service must run, in order, before the
// service returns: (services table pointer, descriptor, interface).
struct PendingCallback {
  Address notify;
  Address descriptor;
  Address interface;
};

class PpiDatabase {
public:
  // Descriptor lists longer than this are refused rather than walked on.
  static constexpr unsigned kMaxListEntries = 64;

  EFI_STATUS Install(AddressSpace &memory, Address list, std::vector<PendingCallback> &fire);
  EFI_STATUS Locate(AddressSpace &memory, Address guid, std::uint64_t instance,
                    Address descriptor_out, Address ppi_out);
  EFI_STATUS Notify(AddressSpace &memory, Address list, std::vector<PendingCallback> &fire);

  // The platform's own installation, outside any module's call.
  void InstallPlatformPpi(const EFI_GUID &guid, Address interface, Address descriptor,
                          std::vector<PendingCallback> &fire);

  // What the core runs once an entry point has returned: every dispatch-type
  // notification of [notify_first, notify_last) against every PPI of
  // [ppi_first, ppi_last) with its GUID, notifications outer, PPIs inner.
  void CollectDispatch(std::size_t notify_first, std::size_t notify_last, std::size_t ppi_first,
                       std::size_t ppi_last, std::vector<PendingCallback> &fire) const;

  const std::vector<InstalledPpi> &installed() const { return installed_; }
  const std::vector<Notification> &notifications() const { return notifications_; }

private:
  void FireForNewPpis(std::size_t first_new, std::size_t notification_bound,
                      std::vector<PendingCallback> &fire) const;

  std::vector<InstalledPpi> installed_;
  std::vector<Notification> notifications_;
};

} // namespace pei
