// Where `secpei run` dispatches the module. Each target kind is made in one
// place, so the image targets plug in beside the host one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Commands.h"
#include "OvmfTarget.h"
#include "Target.h"

namespace secpei {

// The target named by args.target, or nullptr with `error` set (a target
// this build lacks, or options the target cannot honour).
std::unique_ptr<pei::Target> MakeTarget(const RunArgs &args, std::string &error);

// What --target ovmf is given, or nothing with `error` set (an option the
// real core cannot honour).
std::optional<ovmf::OvmfOptions> RealCoreOptions(const RunArgs &args, std::string &error);

// --target ovmf with a firmware that carries no harness PEIM: booted, its
// summary printed, the exit code returned. Nothing when the firmware has the
// harness (or cannot be run: MakeTarget then says why).
std::optional<int> RunWithoutHarness(const RunArgs &args, const pei::Scenario &scenario);

// Whether the target runs the real image (and so measures and polices it).
bool IsImageTarget(std::string_view name);

} // namespace secpei
