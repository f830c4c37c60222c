#include "FindingFiles.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

// Files being written carry this prefix until they are renamed into place;
// one left behind is a saver that was killed mid-write.
constexpr std::string_view kAside = ".tmp-";

// An exclusive lock on the folder for as long as it lives: flock on the
// directory's own descriptor, which threads and processes alike wait for,
// and which the kernel releases however its holder ends (kill -9 included).
class FolderLock {
public:
  explicit FolderLock(const fs::path &dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR)
        continue;
      // A file system that keeps no such locks (some network ones): the
      // files are still written whole, only savers elsewhere are not
      // waited for.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) {
        exclusive_ = false;
        return;
      }
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

  bool held() const { return fd_ >= 0; }
  // No other saver writes meanwhile (false where the file system keeps no
  // locks: then what carries the prefix may be another saver's).
  bool exclusive() const { return exclusive_; }
  int error() const { return error_; }

private:
  int fd_ = -1;
  bool exclusive_ = true;
  int error_ = 0;
};

std::optional<std::string> ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every saver writes only while it holds the folder's lock, so whatever
// carries the prefix when the lock is taken was left by one that died.
void RemoveLeftovers(const fs::path &dir) {
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kAside)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool WriteAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Writes `text` aside in `dir`, then renames it to `target`: the file is
// there whole or not at all. False, with `error` set and nothing left.
bool Place(const fs::path &dir, const fs::path &target, const std::string &text,
           std::string &error) {
  static std::atomic<unsigned> counter{0};
  const fs::path aside =
      dir / fmt::format("{}{}-{}-{}", kAside, target.filename().string(), ::getpid(), counter++);
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = fmt::format("cannot write {}: {}", aside.string(), std::strerror(errno));
    return false;
  }
  const bool written = WriteAll(fd, text);
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  const int close_errno = errno;
  if (!written || !closed) {
    error = fmt::format("cannot write {}: {}", target.string(),
                        std::strerror(!written ? write_errno : close_errno));
    ::unlink(aside.c_str());
    return false;
  }
  if (::rename(aside.c_str(), target.c_str()) != 0) {
    error = fmt::format("cannot rename {} to {}: {}", aside.string(), target.string(),
                        std::strerror(errno));
    ::unlink(aside.c_str());
    return false;
  }
  return true;
}

bool Exists(const fs::path &path, std::string &error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return true;
  if (errno != ENOENT)
    error = fmt::format("cannot look at {}: {}", path.string(), std::strerror(errno));
  return false;
}

} // namespace

bool SaveFinding(const fs::path &dir, std::uint64_t seed, std::uint64_t index,
                 const std::string &scenario_json, const std::string &reason, std::string &path,
                 std::string &error) {
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) {
    error = fmt::format("cannot make the folder {}: {}", dir.string(), made.message());
    return false;
  }
  const FolderLock lock(dir);
  if (!lock.held()) {
    error = fmt::format("cannot lock the folder {}: {}", dir.string(), std::strerror(lock.error()));
    return false;
  }
  if (lock.exclusive())
    RemoveLeftovers(dir);
  const std::string why = reason + "\n";
  for (unsigned copy = 1; copy <= 1000; ++copy) {
    const std::string stem = copy == 1 ? fmt::format("seed{}-case{}", seed, index)
                                       : fmt::format("seed{}-case{}-{}", seed, index, copy);
    const fs::path json = dir / (stem + ".json"), txt = dir / (stem + ".txt");
    path = json.string();
    error.clear();
    if (Exists(json, error)) {
      if (ReadAll(json) != scenario_json)
        continue;
      const std::optional<std::string> said = ReadAll(txt);
      if (said == why)
        return true; // found again: already saved
      if (said)
        continue; // the same case, another reason
      // A scenario whose reason was lost (saved before files were written
      // aside) gets it back.
      return Place(dir, txt, why, error);
    }
    if (!error.empty())
      return false;
    // The reason goes first, so that a scenario is never without it; a
    // reason without its scenario is replaced by the next save of the name.
    if (!Place(dir, txt, why, error))
      return false;
    if (!Place(dir, json, scenario_json, error)) {
      ::unlink(txt.c_str());
      return false;
    }
    return true;
  }
  error = fmt::format("{} holds 1000 different findings named seed{}-case{}", dir.string(), seed,
                      index);
  return false;
}

bool SaveFinding(const fs::path &dir, std::uint64_t seed, std::uint64_t index,
                 const std::string &scenario_json, const std::string &reason, std::string &path) {
  std::string error;
  return SaveFinding(dir, seed, index, scenario_json, reason, path, error);
}

} // namespace fuzz
