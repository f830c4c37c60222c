// What `secpei --version` says: the module's version and the commit the
// tool was built from.
#pragma once

#include <string>
#include <string_view>

namespace secpei {

struct BuildVersion {
  std::string_view commit; // empty: not built from a git checkout
  bool modified;           // the checkout had uncommitted changes to tracked files
};

// Written at build time (cmake/BuildVersion.cmake).
extern const BuildVersion kBuildVersion;

// "secpei 1.0 (commit 483a40f..., with uncommitted changes)".
std::string VersionLine();

} // namespace secpei
