// The report of one dispatch as the JSON object of the command-line
// contract (`secpei run --json`).
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Report.h"

namespace scenario {

struct ReportJsonOptions {
  // Image targets measure and police memory: only they carry `metrics`
  // and `violations`.
  bool image_target = false;
  // Adds `trace`, the service calls as readable lines.
  bool trace = false;
};

// What every target must agree on for one scenario.
inline constexpr std::array<std::string_view, 5> kAgreedReportKeys = {
    "status", "writes", "tokens", "announced", "notify_registered"};

nlohmann::ordered_json ReportToJson(const pei::Report &report,
                                    const ReportJsonOptions &options = {});

// Only the keys of kAgreedReportKeys.
nlohmann::ordered_json AgreedPart(const nlohmann::ordered_json &report);

} // namespace scenario
