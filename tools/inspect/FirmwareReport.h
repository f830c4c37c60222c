// How a firmware image is shown: a verdict line, then the tree of volumes
// and files (GUID, type, size, UI name, DEPEX), pad files counted; or the
// whole tree as one JSON object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "FirmwareTree.h"

namespace inspect {

std::string FormatFirmware(const std::string &path, const fv::FirmwareImage &image);
nlohmann::json FirmwareJson(const std::string &path, const fv::FirmwareImage &image);

// One file or section as JSON, as both reports show them.
nlohmann::json FileJson(const fv::File &file);
nlohmann::json SectionJson(const fv::Section &section);

} // namespace inspect
