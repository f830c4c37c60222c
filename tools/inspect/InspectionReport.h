// How an inspection is shown: a verdict line, the image's main figures and
// one line per finding; or the same as one JSON object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ImageInspection.h"

namespace inspect {

std::string FormatInspection(const std::string &path, const Inspection &inspection);

nlohmann::json InspectionJson(const std::string &path, const Inspection &inspection);

} // namespace inspect
