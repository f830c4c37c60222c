// Where `secpei run` dispatches the module. Each target kind is made in one
// place, so the image targets plug in beside the host one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Commands.h"
#include "Target.h"

namespace secpei {

// The target named by args.target, or nullptr with `error` set (a target
// this build lacks, or options the target cannot honour).
std::unique_ptr<pei::Target> MakeTarget(const RunArgs &args, std::string &error);

// Whether the target runs the real image (and so measures and polices it).
bool IsImageTarget(std::string_view name);

} // namespace secpei
