// The checks an IA-32 PEIM that executes in place must pass: the image in
// flash is the running image, nothing in it may need writing, and the only
// fix-ups a loader may apply are 32-bit base relocations within the image.
// A TE image is held to the same rules, but for those on the fields its
// header drops (alignments, SizeOfImage, the import directory).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Finding.h"
#include "PeHeaders.h"
#include "Relocations.h"

namespace inspect {

struct ImagePolicy {
  std::uint32_t image_base = 0xFFFB75C0;
  std::uint16_t subsystem = 11; // EFI boot service driver
};

struct RelocationSummary {
  std::uint32_t blocks = 0;
  std::uint32_t highlow = 0;
  std::uint32_t padding = 0; // ABSOLUTE entries
};

struct Inspection {
  std::uint64_t file_size = 0;
  std::optional<pe::PeHeaders> headers;         // absent when the file was refused
  std::optional<RelocationSummary> relocations; // absent when there is no readable table
  pe::Findings findings;

  bool ok() const { return findings.empty(); }
};

Inspection InspectImage(std::span<const std::uint8_t> file, const ImagePolicy &policy = {});

} // namespace inspect
