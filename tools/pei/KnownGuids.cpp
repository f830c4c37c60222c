#include "KnownGuids.h"

#include <array>
#include <utility>

#include "Guid.h"
#include "Guid/SecurityConfigVariables.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"

namespace pei {

namespace {

// The name is the constant's, less its _GUID.
constexpr std::string_view Named(std::string_view constant) {
  return constant.substr(0, constant.size() - std::string_view("_GUID").size());
}

#define SCP_GUID(constant)                                                                         \
  std::pair {                                                                                      \
    constant, Named(#constant)                                                                     \
  }
constexpr std::array kKnown = {
    SCP_GUID(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID),
    SCP_GUID(PCD_PPI_GUID),
    SCP_GUID(REGISTER_READ_PPI_GUID),
    SCP_GUID(HASH_SOURCE_PPI_GUID),
    SCP_GUID(SECURITY_CONFIG_PUBLISHED_PPI_GUID),
    SCP_GUID(SECURITY_CONFIG_VARIABLE_GUID),
    SCP_GUID(VBC_VARIABLE_GUID),
};
#undef SCP_GUID

} // namespace

std::optional<std::string_view> GuidName(const EFI_GUID &guid) {
  for (const auto &[known, name] : kKnown) {
    if (SameGuid(known, guid))
      return name;
  }
  return std::nullopt;
}

} // namespace pei
