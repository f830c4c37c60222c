/*
 * Runs a program with its input from /dev/null and gathers its output and errors through two
 * pipes. RunChild prepares everything that allocates, forks, drains both pipes until they close,
 * and only then waits for the child. Fd owns each descriptor, so every return path closes them.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace bench {

namespace {

// Sole owner of a descriptor, with -1 for none. It cannot be copied, since two owners would close
// the same number twice.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

bool Pipe(Fd &read_end, Fd &write_end) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the new program, apart from the copies dup2 makes,
  // which do not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

} // namespace

ChildOutcome RunChild(const std::vector<std::string> &args) {
  ChildOutcome outcome;
  // Built before the fork, because allocating is not allowed in the child. The pointers refer to
  // the strings of `args`. execv does not search PATH, so the first must be a path.
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  Fd out_read, out_write, err_read, err_write;
  Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!Pipe(out_read, out_write) || !Pipe(err_read, err_write) || null.get() < 0) {
    outcome.error = fmt::format("pipe: {}", std::strerror(errno));
    return outcome;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call took effect, no signal will come; a changed parent
    // id reveals that.
    if (getppid() != parent)
      _exit(127);
    dup2(null.get(), 0);
    dup2(out_write.get(), 1);
    dup2(err_write.get(), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    outcome.error = fmt::format("fork: {}", std::strerror(errno));
    return outcome;
  }
  outcome.started = true;
  // While the parent holds a write end, the pipe never reports its end and the loop below would
  // not finish.
  out_write.Reset();
  err_write.Reset();

  // Both pipes drained together, so a child filling one never waits on us.
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string *into[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe reports an event too, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe is no longer watched.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // 127 is the child's own code for a failed exec. A program that exits with 127 and prints
  // nothing is reported the same way.
  if (outcome.exit_status == 127 && outcome.out.empty() && outcome.err.empty())
    outcome.error = "could not be started";
  return outcome;
}

} // namespace bench
