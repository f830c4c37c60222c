// Whether one case passed: every target ran cleanly, the targets agree with
// each other, and each agrees with the oracle. A failed case comes back as
// one reason line that names the target and the first difference.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Oracle.h"
#include "Report.h"

namespace fuzz {

struct Observation {
  std::string target; // "emulated", "host", ...
  pei::Report report;
};

std::optional<std::string> Judge(const Expectation &expected,
                                 std::span<const Observation> observed);

// "entry SetPtr 16[10]=5343...: 0x80000007", for reason lines.
std::string DescribeWrite(const pei::PcdCall &call);

} // namespace fuzz
