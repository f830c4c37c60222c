// What a firmware image for --target ovmf carries, learnt from the image
// itself where no manifest came with it: whether the harness PEIM is in it,
// and which file is the module's.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "PiPei.h"

namespace ovmf {

struct FirmwareContents {
  bool harness = false;
  std::optional<EFI_GUID> module; // the module's file, SECURITY_CONFIG_PEI_FILE_GUID
  std::string error;              // the image does not read as firmware
};

FirmwareContents ReadFirmwareContents(std::span<const std::uint8_t> firmware);

} // namespace ovmf
