// Where the bytes of an RVA range live in the file: inside the file-backed
// part of one section, or nowhere. Ranges that straddle sections, reach into
// zero-fill or past the end of the file are reported as nowhere, so a caller
// never reads bytes that the loaded image would not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ByteView.h"
#include "PeHeaders.h"

namespace pe {

class ImageMap {
public:
  ImageMap(const PeHeaders &headers, std::span<const std::uint8_t> file)
      : headers_(headers), view_(file) {}

  // The section whose virtual extent holds the whole range, if any.
  const SectionHeader *SectionOf(std::uint64_t rva, std::uint64_t length) const;

  // Where in the file the range lies, when it lies anywhere.
  std::optional<std::uint64_t> FileOffset(std::uint64_t rva, std::uint64_t length) const;
  std::optional<std::span<const std::uint8_t>> Bytes(std::uint64_t rva, std::uint64_t length) const;
  std::optional<std::uint32_t> U32(std::uint64_t rva) const;

private:
  const PeHeaders &headers_;
  ByteView view_;
};

} // namespace pe
