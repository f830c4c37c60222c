#include <fmt/format.h>

#include "Commands.h"

namespace secpei {

// Not built yet.
int FuzzCommand(const FuzzArgs &) {
  fmt::print(stderr, "secpei: 'fuzz' is not available in this build\n");
  return kExitUsage;
}

} // namespace secpei
