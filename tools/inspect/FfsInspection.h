// Checks on an FFS file the way a volume and a core take it (sizes,
// checksums, state, sections, DEPEX), plus the image rules on its PE32
// section and that section's placement: its data must land on the image's
// section alignment wherever the volume puts the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "FirmwareTree.h"
#include "ImageInspection.h"

namespace inspect {

struct FfsInspection {
  std::optional<fv::File> file;   // absent when the header could not be read
  std::optional<Inspection> pe32; // the image rules on the PE32 section
  pe::Findings findings;          // everything, the PE32 section's included

  bool ok() const { return findings.empty(); }
};

// `bytes` must outlive the result (the file's spans point into it).
FfsInspection InspectFfs(std::span<const std::uint8_t> bytes, const ImagePolicy &policy = {});

std::string FormatFfsInspection(const std::string &path, const FfsInspection &inspection);
nlohmann::json FfsInspectionJson(const std::string &path, const FfsInspection &inspection);

} // namespace inspect
