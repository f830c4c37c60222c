// Where a volume's images lie in the address space, and putting them there:
// an image that runs where it lies in flash must carry that address as its
// ImageBase, since nothing relocates it before memory exists. A volume build
// rebases each PE32 and TE image of a volume with a known base address;
// these are the same rules for the volumes an image's edits touch and for
// the check that finds an image left at another base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FirmwareTree.h"

namespace fv {

// The address of the image's first byte where the image itself tells it:
// one whose last volume ends the image and holds the volume top file (the
// reset vector) is mapped to end at 4 GiB.
std::optional<std::uint64_t> ImageFlashBase(std::span<const std::uint8_t> image,
                                            const FirmwareImage &parsed);

// The address of bytes of the image (a span into it) when its first byte
// lies at `base`; nothing for bytes that are not the image's own (what an
// LZMA section decoded, for one: a core puts that wherever it decompresses).
std::optional<std::uint64_t> AddressOf(std::span<const std::uint8_t> image, std::uint64_t base,
                                       std::span<const std::uint8_t> part);

// Files whose images run where they lie before memory: SEC, PEI core, PEIMs.
bool ExecutesInPlace(std::uint8_t file_type);

// Every PE32 and TE section of the file that a volume build rebases (PE32
// also in DXE drivers and the DXE core), its own or inside GUID-defined
// sections that need no processing.
void ForEachRebasedImage(const File &file, const std::function<void(const Section &)> &visit);

// Rebases those images of a whole FFS file (a sound one) for the file's
// first byte at `address`, and reseals the file. A note per image moved;
// on a refusal, why, and the file is unchanged.
std::optional<std::string> RebaseFileImages(std::vector<std::uint8_t> &file, std::uint64_t address,
                                            std::vector<std::string> &notes);

} // namespace fv
