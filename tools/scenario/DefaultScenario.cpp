#include "DefaultScenario.h"

#include <stdexcept>

#include "ScenarioJson.h"

namespace scenario {

extern const std::string_view kDefaultScenarioText;

std::string_view DefaultScenarioText() {
  return kDefaultScenarioText;
}

pei::Scenario DefaultScenario() {
  // Read once; the scenario table runs the same file as a row, so a default
  // that does not read is a failing test long before it reaches a user.
  static const pei::Scenario parsed = [] {
    ParsedScenario result = ParseScenarioOver(kDefaultScenarioText, pei::Scenario{});
    if (!result.scenario)
      throw std::logic_error("the embedded default scenario: " + result.error);
    return std::move(*result.scenario);
  }();
  return parsed;
}

} // namespace scenario
