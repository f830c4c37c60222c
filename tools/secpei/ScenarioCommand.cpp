// secpei scenario --default: the default platform as the scenario file it
// is built from, a starting point for a scenario of one's own.
#include <fmt/format.h>

#include "Commands.h"
#include "DefaultScenario.h"

namespace secpei {

int ScenarioCommand() {
  fmt::print("{}", scenario::DefaultScenarioText());
  return kExitOk;
}

} // namespace secpei
