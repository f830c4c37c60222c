#include "AtomicFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fv {
namespace {

// The temporary file a signal handler removes: one write at a time, and
// only async-signal-safe calls touch it from the handler.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

void RemovePendingAndDie(int signal) {
  if (pending)
    unlink(pending_path);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// While it lives, SIGINT, SIGTERM and SIGHUP remove the temporary file
// before they end the process as they would have; a signal the process
// ignores (a background job's SIGINT) stays ignored.
class PendingFileGuard {
public:
  PendingFileGuard() {
    sigset_t block;
    sigemptyset(&block);
    for (int s : kSignals)
      sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &mask_);
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN)
        sigaction(kSignals[i], &action, nullptr);
    }
  }
  PendingFileGuard(const PendingFileGuard &) = delete;
  PendingFileGuard &operator=(const PendingFileGuard &) = delete;

  // Signals stay blocked until the name is known, so no temporary file is
  // ever left without a handler that knows it.
  void Created(const char *path) {
    std::strncpy(pending_path, path, sizeof pending_path - 1);
    pending = 1;
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

  ~PendingFileGuard() {
    sigset_t all;
    sigfillset(&all);
    sigset_t unused;
    sigprocmask(SIG_BLOCK, &all, &unused);
    pending = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      sigaction(kSignals[i], &previous_[i], nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

private:
  sigset_t mask_;
  std::array<struct sigaction, kSignals.size()> previous_{};
};

} // namespace

std::optional<std::string> CheckReplaceable(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return std::string("exists and is not a regular file; only a regular file is replaced");
  return std::nullopt;
}

std::optional<std::string> WriteFileAtomically(const std::string &path,
                                               std::span<const std::uint8_t> bytes) {
  // A new file is an ordinary build output; an existing one keeps its mode.
  mode_t mode = 0644;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return CheckReplaceable(path);
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::string(std::strerror(errno));
  }
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  if (pattern.size() >= sizeof pending_path)
    return std::string(std::strerror(ENAMETOOLONG));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  PendingFileGuard guard;
  const int fd = mkstemp(name.data());
  if (fd < 0)
    return std::string(std::strerror(errno));
  guard.Created(name.data());
  auto fail = [&](int error) {
    close(fd);
    unlink(name.data());
    return std::optional<std::string>(std::strerror(error));
  };
  if (fchmod(fd, mode) != 0)
    return fail(errno);
  // In pieces, so that an interrupt is acted on within one of them: a
  // handler runs only when a write returns.
  constexpr std::size_t kPiece = 1u << 20;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, std::min(kPiece, bytes.size() - done));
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
