// The default platform: both variables, a flag word, the field, the register
// and the hash source installed before dispatch. Its one home is the file
// tests/scenarios/default.json, built into the binary; absent keys of any
// other scenario file take their values from it.
#pragma once

#include <string_view>

#include "Scenario.h"

namespace scenario {

// The file's text, as it was when the binary was built.
std::string_view DefaultScenarioText();

pei::Scenario DefaultScenario();

} // namespace scenario
