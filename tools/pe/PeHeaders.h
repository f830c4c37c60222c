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
};

struct PeHeadersRead {
  std::optional<PeHeaders> headers; // absent when the file was refused
  Findings findings;
};

PeHeadersRead ReadPeHeaders(std::span<const std::uint8_t> file);

} // namespace pe
