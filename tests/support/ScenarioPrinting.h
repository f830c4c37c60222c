// A scenario in a test's message is the scenario file it would be, not the
// bytes of the struct.
#pragma once

#include <ostream>

#include "ScenarioJson.h"

namespace pei {

inline void PrintTo(const Scenario &scenario, std::ostream *os) {
  *os << scenario::ScenarioToJson(scenario);
}

} // namespace pei
