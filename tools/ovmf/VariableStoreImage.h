// The scenario's variables written into OVMF's variable-store template as
// authenticated variable records, so that the firmware's own read-only
// variable service answers the module from flash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Scenario.h"

namespace ovmf {

// Why a real store cannot hold this scenario's variables as the model
// answers them (a forced status, an empty or repeated name, no room), or
// nothing.
std::optional<std::string> RealStoreCannotExpress(const pei::Scenario &scenario);

struct StoreImage {
  std::optional<std::vector<std::uint8_t>> vars;
  std::string error; // the template's layout fact that did not hold
};

StoreImage WriteVariableStore(std::span<const std::uint8_t> vars_template,
                              const std::vector<pei::ScenarioVariable> &variables);

} // namespace ovmf
