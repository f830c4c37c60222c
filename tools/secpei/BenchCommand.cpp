#include <fmt/format.h>

#include "Commands.h"

namespace secpei {

// Not built yet.
int BenchCommand(const BenchArgs &) {
  fmt::print(stderr, "secpei: 'bench' is not available in this build\n");
  return kExitUsage;
}

} // namespace secpei
