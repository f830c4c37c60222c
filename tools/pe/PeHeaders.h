// The headers and section table of a PE32 image, read without trusting any
// field: ReadPeHeaders refuses (with a finding) whatever it cannot read, and
// what it returns is only what the file really holds. Judging the values
// is left to the checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Finding.h"

namespace pe {

struct SectionHeader {
  std::string name; // printable form of the 8-byte name
  std::uint32_t virtual_size = 0;
  std::uint32_t rva = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t characteristics = 0;
};

struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct PeHeaders {
  // A TE image (the PE headers cut down to 40 bytes): sections keep the
  // file offsets of the PE they came from, the first StrippedSize bytes of
  // which are gone, so they lie at raw_offset + raw_shift in this file. Its
  // section and file alignment, SizeOfImage and file characteristics are
  // not kept (read as 0; size_of_headers is where the section table ends
  // in the loaded image), nor its import directory.
  bool te = false;
  std::uint16_t stripped_size = 0;
  std::int64_t raw_shift = 0;

  std::uint32_t pe_offset = 0;
  std::uint16_t machine = 0;
  std::uint16_t file_characteristics = 0;
  std::uint16_t magic = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t image_base = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint16_t subsystem = 0;
  std::uint16_t dll_characteristics = 0;
  // Only the entries that NumberOfRvaAndSizes declares and the optional
  // header holds; an absent entry reads as empty.
  std::vector<DataDirectory> directories;
  std::vector<SectionHeader> sections;

  DataDirectory Directory(std::uint32_t index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }

  // Where a section's data starts in this file; nothing when a TE image's
  // section would start before the file does.
  std::optional<std::uint64_t> FileOffset(const SectionHeader &s) const {
    const std::int64_t at = std::int64_t{s.raw_offset} + raw_shift;
    if (at < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(at);
  }

  // What the loaded image spans from ImageBase: SizeOfImage, or for a TE
  // image the end of its last section.
  std::uint64_t ImageExtent() const;
};

struct PeHeadersRead {
  std::optional<PeHeaders> headers; // absent when the file was refused
  Findings findings;
};

// A PE32 image only; a TE image is refused as having no MZ signature.
PeHeadersRead ReadPeHeaders(std::span<const std::uint8_t> file);

// A PE32 or a TE image, told apart by the signature.
PeHeadersRead ReadImageHeaders(std::span<const std::uint8_t> file);

// A TE image: the 40-byte header and the section table after it.
PeHeadersRead ReadTeHeaders(std::span<const std::uint8_t> file);

} // namespace pe
