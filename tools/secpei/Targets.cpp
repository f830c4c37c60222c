#include "Targets.h"

#include <fmt/format.h>

#include "HostTarget.h"

namespace secpei {

namespace {

// The host build has no image to load, relocate or single-step; accepting
// these options would report on something other than what was asked for.
std::unique_ptr<pei::Target> MakeHostTarget(const RunArgs &args, std::string &error) {
  const char *image_only = !args.image_path.empty()  ? "--image"
                           : args.load_base          ? "--load-base"
                           : args.count_instructions ? "--count-instructions"
                           : args.trace_level > 1    ? "--trace-level 2"
                                                     : nullptr;
  if (image_only != nullptr) {
    error = fmt::format("{} needs an image target (emulated or kvm), not 'host'", image_only);
    return nullptr;
  }
  return std::make_unique<host::HostTarget>();
}

} // namespace

std::unique_ptr<pei::Target> MakeTarget(const RunArgs &args, std::string &error) {
  if (args.target == "host")
    return MakeHostTarget(args, error);
  error = fmt::format("target '{}' is not available in this build", args.target);
  return nullptr;
}

bool IsImageTarget(std::string_view name) {
  return name == "emulated" || name == "kvm";
}

} // namespace secpei
