#include "AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fv {

std::optional<std::string> WriteFileAtomically(const std::string &path,
                                               std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0)
    return std::string(std::strerror(errno));
  auto fail = [&](int error) {
    close(fd);
    unlink(name.data());
    return std::optional<std::string>(std::strerror(error));
  };
  // mkstemp makes the file private; an image is an ordinary build output.
  if (fchmod(fd, 0644) != 0)
    return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0)
    return fail(errno);
  if (close(fd) != 0) {
    const int error = errno;
    unlink(name.data());
    return std::string(std::strerror(error));
  }
  if (rename(name.data(), path.c_str()) != 0) {
    const int error = errno;
    unlink(name.data());
    return std::string(std::strerror(error));
  }
  return std::nullopt;
}

} // namespace fv
