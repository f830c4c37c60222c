#include <fmt/format.h>

#include "Commands.h"

namespace secpei {

// Not built yet.
int RunCommand(const RunArgs &) {
  fmt::print(stderr, "secpei: 'run' is not available in this build\n");
  return kExitUsage;
}

} // namespace secpei
