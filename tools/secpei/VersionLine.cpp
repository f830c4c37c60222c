#include <fmt/format.h>

#include "BuildVersion.h"
#include "Guid/SecurityConfigPeiFile.h"

namespace secpei {

std::string VersionLine() {
  // The version the FFS file and the module description carry; ASCII.
  std::string version;
  for (const char16_t *c = SECURITY_CONFIG_PEI_VERSION_STRING; *c != 0; ++c)
    version += static_cast<char>(*c);
  if (kBuildVersion.commit.empty())
    return fmt::format("secpei {} (commit unknown: not built from a git checkout)", version);
  return fmt::format("secpei {} (commit {}{})", version, kBuildVersion.commit,
                     kBuildVersion.modified ? ", with uncommitted changes" : "");
}

} // namespace secpei
