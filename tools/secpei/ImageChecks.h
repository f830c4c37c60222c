// What `secpei run` asks of an image before it runs it: the verdict of
// `secpei inspect` (the same reader and checks), and a load base the image
// can be placed at.
#pragma once

#include <optional>
#include <string>

#include "Commands.h"

namespace secpei {

// Why the image that `args` names cannot be run as asked; nothing when it
// can. A defective image is refused unless args.run_defective.
std::optional<std::string> RefuseImage(const RunArgs &args);

} // namespace secpei
