// The scenario as the harness PEIM reads it (ScenarioBlobFormat.h), made
// from the pei::Scenario that the project's scenario reader produced, so
// that every key is read once, in one place, for every target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PiPei.h"
#include "Scenario.h"

namespace ovmf {

// Why the harness cannot give the module this scenario under the real
// core, or nothing when it can.
std::optional<std::string> InexpressibleKey(const pei::Scenario &scenario);

// `module_file`: the FFS name of the module's copy in the firmware.
// `real_variable_store`: the firmware's variable service answers from the
// flash store (written with the scenario's variables), not the harness.
std::vector<std::uint8_t> ScenarioBlob(const pei::Scenario &scenario, const EFI_GUID &module_file,
                                       bool real_variable_store = false);

} // namespace ovmf
