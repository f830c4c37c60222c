// One QEMU run of the assembled firmware, bounded by a timeout and never
// outliving its caller: killed on timeout, on every error path, and by the
// kernel should secpei itself die (the parent-death signal).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovmf {

struct QemuRunPlan {
  std::filesystem::path code;   // unit 0, read-only
  std::filesystem::path unit1;  // flag word, field and variable store
  std::filesystem::path blob;   // the scenario, as fw_cfg file opt/secpei/scenario
  std::filesystem::path serial; // serial log (exception dumps land here)
  std::filesystem::path debug;  // debug console log (the harness writes here)
  std::filesystem::path stderr_log;
  std::chrono::milliseconds timeout{20000};
  // Halted at the first instruction with a gdb stub on localhost:PORT.
  std::optional<unsigned> gdb_port;
  // Asked while QEMU runs: true ends the run at once (the guest is beyond
  // help, and waiting for the timeout would only cost time).
  std::function<bool()> hopeless;
};

struct QemuOutcome {
  // Interrupted: QEMU ended by a signal this process did not send (killed
  // by one, or terminating on SIGINT, SIGTERM or SIGHUP, which QEMU answers
  // by exiting with status 0 after saying so on its standard error).
  enum class Kind { Exited, TimedOut, GaveUp, NotStarted, Interrupted } kind = Kind::NotStarted;
  int exit_status = -1; // Exited: QEMU's exit status
  int signal = 0;       // Interrupted: which signal
  std::string error;    // NotStarted: why
  double seconds = 0;
};

// The QEMU binary, or why there is none.
std::optional<std::string> FindQemu(std::filesystem::path &path);

QemuOutcome RunQemu(const std::filesystem::path &qemu, const QemuRunPlan &plan);

} // namespace ovmf
