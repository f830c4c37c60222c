// An IA-32 PE32 image as the platform executes it in place: the file's
// bytes at the load address (its sections' file offsets equal their RVAs),
// with the base relocations applied when it is loaded away from its base.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

struct PeImage {
  std::vector<std::uint8_t> bytes; // the file
  std::uint32_t image_base = 0;
  std::uint32_t entry_rva = 0;
  std::uint32_t size_of_image = 0;
  std::vector<std::uint32_t> highlow_fixups; // RVAs of 32-bit absolute addresses

  // What a loaded copy covers: the whole file, and at least SizeOfImage.
  std::uint32_t extent() const {
    return std::max(size_of_image, static_cast<std::uint32_t>(bytes.size()));
  }
};

// Nothing, with `error` saying what is wrong, for a file that is not an
// IA-32 PE32 image laid out for execution in place.
std::optional<PeImage> ParsePeImage(std::vector<std::uint8_t> bytes, std::string &error);

// The bytes to place at `load_base`; nothing, with `error` set, when the
// image cannot be moved there.
std::optional<std::vector<std::uint8_t>> LoadAt(const PeImage &image, std::uint32_t load_base,
                                                std::string &error);

} // namespace emu
