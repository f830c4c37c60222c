// Takes one file, or one section's data, out of a firmware image. The file
// comes out as an FFS file a build would write (its state byte in the form a
// volume with erase polarity 1 holds), so it can be inspected or inserted
// again as it is; a section comes out as its data, without its header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PiPei.h"

namespace fv {

struct ExtractRequest {
  EFI_GUID file{};
  std::optional<EFI_GUID> volume;           // only files of this volume; default: any
  std::optional<std::uint8_t> section_type; // the first section of this type, nested ones included
};

struct ExtractResult {
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string error; // set when bytes is absent
  std::string from;  // what was taken, for the command's message
};

// The image must read without findings, and exactly one live file in it
// (in the named volume, where one is named) must carry the name.
ExtractResult ExtractFromFirmware(std::span<const std::uint8_t> image,
                                  const ExtractRequest &request);

// A section type by its name (PE32, TE, RAW, USER_INTERFACE or UI, PEI_DEPEX,
// ...; any case) or its number (16, 0x10).
std::optional<std::uint8_t> ParseSectionType(std::string_view text);

} // namespace fv
