#include <fmt/format.h>

#include "Commands.h"

namespace secpei {

// Not built yet.
int InspectCommand(const InspectArgs &) {
  fmt::print(stderr, "secpei: 'inspect' is not available in this build\n");
  return kExitUsage;
}

} // namespace secpei
