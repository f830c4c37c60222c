// `run --target ovmf` on a firmware that carries no harness PEIM.
#pragma once

#include <optional>

#include "Commands.h"
#include "OvmfTarget.h"
#include "Scenario.h"

namespace secpei {

// Booted, its summary printed, the exit code returned. Nothing when the
// firmware has the harness or cannot be run (making the target then says
// why).
std::optional<int> RunWithoutHarness(const RunArgs &args, const ovmf::OvmfOptions &options,
                                     const pei::Scenario &scenario);

} // namespace secpei
