// The check `xip-base`: in a firmware image whose flash address is known,
// every image of a file that runs where it lies (SEC, PEI core, PEIM) must
// carry that address as its ImageBase; a core runs such an image in place
// before memory, without applying its relocations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Finding.h"
#include "FirmwareTree.h"

namespace inspect {

// `flash_base` is the address of the image's first byte; without one, the
// image's own where it tells it (see fv::ImageFlashBase), else nothing is
// checked. Volumes inside compressed data have no flash address.
pe::Findings CheckXipBases(std::span<const std::uint8_t> image, const fv::FirmwareImage &parsed,
                           std::optional<std::uint64_t> flash_base);

} // namespace inspect
