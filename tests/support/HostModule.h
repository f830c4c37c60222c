// A model and the module's host build bound to it, for tests that call
// module functions directly.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "Foundation.h"
#include "HostTarget.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"

namespace test {

struct HostModule {
  explicit HostModule(std::uint64_t pool_bytes = 4096) : foundation(pool_bytes, 0) {
    target.Prepare(foundation);
  }

  // Installs as the platform would, and runs what the installation fires.
  void Install(const EFI_GUID &guid, pei::Address interface) {
    pei::PendingCallbacks fire;
    foundation.ppis.InstallPlatformPpi(target.memory(), guid, interface, fire);
    while (std::optional<pei::PendingCallback> c = fire.Next())
      target.RunCallbacks(std::span(&*c, 1));
  }
  void InstallPcd() { Install(PCD_PPI_GUID, target.PlatformInterface(pei::PlatformPpi::Pcd)); }
  HASH_SOURCE_PPI *InstallHashSource(const std::vector<std::uint8_t> &bytes) {
    pei::Address at = target.PlaceBytes(bytes);
    Install(HASH_SOURCE_PPI_GUID, at);
    return reinterpret_cast<HASH_SOURCE_PPI *>(at);
  }
  const std::vector<pei::PcdCall> &writes() const { return foundation.pcd.calls(); }

  pei::Foundation foundation;
  host::HostTarget target;
};

} // namespace test
