// Reads an image file whole. Only regular files are read, and only up to a
// size no firmware volume reaches, so a device node or a runaway file gives
// an error rather than an endless read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

inline constexpr std::uint64_t kMaxImageFileSize = 64ull << 20;

struct ImageFile {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> error; // why the file could not be read
};

ImageFile ReadImageFile(const std::string &path);

} // namespace pe
