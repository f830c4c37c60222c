// One defect found in an image: a stable check name that scripts and tests
// match on, and a sentence for people.
#pragma once

#include <string>
#include <vector>

namespace pe {

struct Finding {
  std::string check;
  std::string message;
};

using Findings = std::vector<Finding>;

} // namespace pe
