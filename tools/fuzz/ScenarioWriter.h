// A scenario as the scenario file that `secpei run` reads: the keys of the
// file format, plus the extension keys for what only the fuzzer sets up
// (pcd_size_out, null_interfaces, service_status,
// hash_source.extra_instances), each written only when it is not empty.
#pragma once

#include <string>

#include "Scenario.h"

namespace fuzz {

std::string ScenarioToJson(const pei::Scenario &scenario);

} // namespace fuzz
