#include "KnownGuids.h"

#include <array>
#include <utility>

#include "FfsFormat.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"

namespace fv {

std::optional<std::string_view> GuidName(const EFI_GUID &guid) {
  static constexpr std::array<std::pair<EFI_GUID, std::string_view>, 9> kNames = {{
      {EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, "gEfiPeiReadOnlyVariable2PpiGuid"},
      {PCD_PPI_GUID, "gPcdPpiGuid"},
      {REGISTER_READ_PPI_GUID, "gRegisterReadPpiGuid"},
      {HASH_SOURCE_PPI_GUID, "gHashSourcePpiGuid"},
      {SECURITY_CONFIG_PUBLISHED_PPI_GUID, "gSecurityConfigPublishedPpiGuid"},
      {SECURITY_CONFIG_PEI_FILE_GUID, "SecurityConfigPei"},
      {format::kFileSystem2Guid, "gEfiFirmwareFileSystem2Guid"},
      {format::kFileSystem3Guid, "gEfiFirmwareFileSystem3Guid"},
      {format::kLzmaSectionGuid, "gLzmaCustomDecompressGuid"},
  }};
  for (const auto &[known, name] : kNames) {
    if (pei::SameGuid(known, guid))
      return name;
  }
  return std::nullopt;
}

} // namespace fv
