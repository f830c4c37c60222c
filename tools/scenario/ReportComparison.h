// `secpei run --expect`: a report against the one a file says it must be.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace scenario {

struct ExpectedReport {
  std::optional<nlohmann::ordered_json> report; // set exactly when error is empty
  std::string error; // starts with the path; names the line and column or key
};

// A JSON object from a regular file, read as strictly as a scenario file
// (no key twice, bounded size and depth).
ExpectedReport LoadExpectedReport(const std::string &path);

// The first place where `actual` is not what `expected` says, as one line
// ("writes[6].value: expected true, got false"), or nothing when it is.
//
// The expected report's top-level keys are what is asserted: a key it leaves
// out is not compared (the targets add metrics, violations or a trace of
// their own). Beneath a top-level key, values compare whole: an extra write
// or token, or a missing one, is a difference. Places are visited in the
// order of the actual report, so the first difference is the earliest in it.
std::optional<std::string> FirstDifference(const nlohmann::ordered_json &expected,
                                           const nlohmann::ordered_json &actual);

} // namespace scenario
