/*
 * Runs QEMU as a child process and reports how the run ended. RunQemu turns the plan into an
 * argument list, forks, and then polls in a loop until the child ends, the deadline passes or the
 * plan's own check gives up. A Child object owns the process id, so leaving the loop early is
 * enough to kill and reap QEMU. The standard error log is both QEMU's output and an input here:
 * after a normal exit it is searched for a signal that QEMU caught itself.
 */
#include "QemuRun.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace ovmf {

namespace {

std::vector<std::string> Arguments(const std::filesystem::path &qemu, const QemuRunPlan &s) {
  std::vector<std::string> args = {
      qemu.string(),
      "-machine",
      "q35,smm=on,accel=tcg",
      "-global",
      "driver=cfi.pflash01,property=secure,value=on",
      "-drive",
      fmt::format("if=pflash,format=raw,unit=0,readonly=on,file={}", s.code.string()),
      "-drive",
      fmt::format("if=pflash,format=raw,unit=1,file={}", s.unit1.string()),
      "-display",
      "none",
      "-monitor",
      "none",
      "-serial",
      fmt::format("file:{}", s.serial.string()),
      "-m",
      "256",
      "-net",
      "none",
      "-chardev",
      fmt::format("file,id=scpdebug,path={}", s.debug.string()),
      "-device",
      "isa-debugcon,iobase=0x402,chardev=scpdebug",
      "-fw_cfg",
      fmt::format("name=opt/secpei/scenario,file={}", s.blob.string()),
      "-device",
      "isa-debug-exit,iobase=0xf4,iosize=0x04",
  };
  // With -S the guest waits for a debugger to continue it, and the plan's timeout keeps counting
  // meanwhile.
  if (s.gdb_port) {
    args.push_back("-gdb");
    args.push_back(fmt::format("tcp:127.0.0.1:{}", *s.gdb_port));
    args.push_back("-S");
  }
  return args;
}

// Kills and reaps the child unless it was reaped already.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is brief; it leaves no zombie, and nothing
      // writes the logs afterwards.
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The wait status once it has ended, or nothing while it runs.
  std::optional<int> Poll() {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child runs and -1 on an error; both read as "not ended", so the
    // caller's deadline still bounds the loop.
    if (done != pid_)
      return std::nullopt;
    // A reaped pid may be reused by another process, so it is forgotten here and the destructor
    // then signals nobody.
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

// QEMU catches SIGINT, SIGTERM and SIGHUP (even where its parent ignores
// them) and exits with status 0 after "qemu-system-i386: terminating on
// signal N from pid ...": the signal, if its standard error says so.
std::optional<int> TerminatedOnSignal(const std::filesystem::path &stderr_log) {
  std::ifstream in(stderr_log);
  constexpr std::string_view kSaid = "terminating on signal ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(kSaid);
    if (at == std::string::npos)
      continue;
    const char *digits = line.c_str() + at + kSaid.size();
    int signal = 0;
    // Parsing stops at the first character that is no digit: "terminating on signal 15 from pid
    // 42" gives 15.
    const auto [end, error] = std::from_chars(digits, line.c_str() + line.size(), signal);
    if (error == std::errc{} && end != digits)
      return signal;
  }
  return std::nullopt;
}

} // namespace

// The result is the error, so an empty one means success; `path` is written only then.
std::optional<std::string> FindQemu(std::filesystem::path &path) {
  for (const char *dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "qemu-system-i386";
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return std::nullopt;
    }
  }
  return "qemu-system-i386 is not installed (Debian package qemu-system-x86)";
}

QemuOutcome RunQemu(const std::filesystem::path &qemu, const QemuRunPlan &plan) {
  QemuOutcome outcome;
  const std::vector<std::string> args = Arguments(qemu, plan);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  // execv needs the closing null. The pointers lead into `args`, which must stay unchanged until
  // the fork, and all allocation is done before it.
  argv.push_back(nullptr);

  // Truncating keeps an earlier run's words from being taken for this one's. The close-on-exec
  // flag is not inherited by the dup2 copies, so QEMU keeps only descriptors 1 and 2.
  const int err = open(plan.stderr_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) {
    outcome.error = fmt::format("{}: {}", plan.stderr_log.string(), std::strerror(errno));
    return outcome;
  }
  const pid_t parent = getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent)
      _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(err, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails, which the parent therefore sees as Exited with status 127,
    // not as NotStarted.
    _exit(127);
  }
  close(err);
  if (pid < 0) {
    outcome.error = fmt::format("fork: {}", std::strerror(errno));
    return outcome;
  }
  Child child(pid);
  const auto deadline = start + plan.timeout;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    // Polling comes before the deadline check, so a run that has already ended is reported by its
    // own end even when time is up.
    if (auto status = child.Poll()) {
      // Nothing but the destructor below ever signals QEMU, and it has not
      // run yet: any signal came from outside.
      if (WIFSIGNALED(*status)) {
        outcome.kind = QemuOutcome::Kind::Interrupted;
        outcome.signal = WTERMSIG(*status);
      } else if (auto signal = TerminatedOnSignal(plan.stderr_log)) {
        outcome.kind = QemuOutcome::Kind::Interrupted;
        outcome.signal = *signal;
      } else {
        outcome.kind = QemuOutcome::Kind::Exited;
        outcome.exit_status = WEXITSTATUS(*status);
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.kind = QemuOutcome::Kind::TimedOut;
      break; // the child's destructor kills it
    }
    if (plan.hopeless && plan.hopeless()) {
      outcome.kind = QemuOutcome::Kind::GaveUp;
      break;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 500, 1000, 2000 and then 4000 microseconds: short runs are noticed quickly,
    // long ones cost little polling.
    pause = std::min(pause * 2, std::chrono::microseconds(4000));
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

} // namespace ovmf
