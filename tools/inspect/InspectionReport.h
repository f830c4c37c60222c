// How an inspection is shown: a verdict line, the image's main figures and
// one line per finding; or the same as one JSON object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ImageInspection.h"

namespace inspect {

// The pieces every report shares: the verdict line, one line per finding,
// the findings as JSON.
std::string ReportVerdict(const std::string &path, const pe::Findings &findings);
std::string ReportFindingLines(const pe::Findings &findings);
nlohmann::json ReportFindingsJson(const pe::Findings &findings);

std::string FormatInspection(const std::string &path, const Inspection &inspection);

nlohmann::json InspectionJson(const std::string &path, const Inspection &inspection);

} // namespace inspect
