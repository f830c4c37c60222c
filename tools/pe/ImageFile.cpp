/*
 * Loads a regular file into memory within a size cap. A failure comes back as text in the error
 * field with the bytes left empty, so callers test error before using them.
 */
#include "ImageFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace pe {

ImageFile ReadImageFile(const std::string &path) {
  ImageFile file;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) {
    file.error = error.message();
    return file;
  }
  if (!std::filesystem::is_regular_file(status)) {
    file.error = "not a regular file";
    return file;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    file.error = error.message();
    return file;
  }
  if (size > kMaxImageFileSize) {
    file.error = fmt::format("{} bytes is more than the {} MiB an image may have", size,
                             kMaxImageFileSize >> 20);
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = std::strerror(errno);
    return file;
  }
  // Read to the end rather than trusting the size taken above: the file may
  // have changed in between.
  file.bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  // The last read usually falls short and fails the stream, yet gcount still holds its bytes:
  // 70000 bytes arrive as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    file.bytes.insert(file.bytes.end(), buffer, buffer + in.gcount());
    if (file.bytes.size() > kMaxImageFileSize) {
      file.error = fmt::format("grew past {} MiB while being read", kMaxImageFileSize >> 20);
      file.bytes.clear();
      return file;
    }
  }
  // Reaching the end also sets the fail state, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) {
    file.error = "read error";
    file.bytes.clear();
  }
  return file;
}

} // namespace pe
