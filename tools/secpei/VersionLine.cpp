#include <fmt/format.h>

#include "BuildVersion.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "Utf16.h"

namespace secpei {

std::string VersionLine() {
  // The version the FFS file and the module description carry.
  const std::string version = utf16::ToUtf8(SECURITY_CONFIG_PEI_VERSION_STRING).utf8;
  if (kBuildVersion.commit.empty())
    return fmt::format("secpei {} (commit unknown: not built from a git checkout)", version);
  return fmt::format("secpei {} (commit {}{})", version, kBuildVersion.commit,
                     kBuildVersion.modified ? ", with uncommitted changes" : "");
}

} // namespace secpei
