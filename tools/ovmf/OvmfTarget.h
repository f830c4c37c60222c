// --target ovmf: the real image dispatched by the real PEI core of the
// assembled OVMF firmware in QEMU. The model is not involved: the harness
// PEIM beside the module stands in for the scenario's platform, and its log
// becomes the report.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "PiPei.h"
#include "Target.h"

namespace ovmf {

struct OvmfOptions {
  // The code image. Its manifest beside it (.json), where the build wrote
  // one, names the module's file; without one the image is read for it.
  std::filesystem::path firmware;
  std::filesystem::path vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
  std::chrono::milliseconds timeout{20000};
  std::optional<unsigned> gdb_port;
  // The scenario's variables in the flash store, answered by the firmware's
  // own variable service instead of the harness's stand-in.
  bool real_variable_store = false;
  // For --gdb: the image the firmware carries (its section addresses) and
  // the debug copy gdb reads symbols from.
  // The image also names the callers in a trace, from the debug companion
  // beside it, with source paths under `source_root` relative to it.
  std::filesystem::path image;
  std::filesystem::path debug_symbols;
  std::string source_root;
  // Where each run's directory goes; kept only when the run failed.
  std::filesystem::path scratch = std::filesystem::temp_directory_path();
  // Where the debug console's log (the core's DEBUG messages, the harness's
  // records) is copied after each run; empty: nowhere.
  std::filesystem::path log;
};

// Why the target cannot run here (QEMU, OVMF or the assembled firmware
// missing), or nothing.
std::optional<std::string> OvmfUnavailable(const OvmfOptions &options);

// Needs the harness PEIM in the firmware (a firmware without it is booted
// with BootWithoutHarness). Without a manifest, what only it tells (the
// package and its version) is said on stderr to be unknown.
std::unique_ptr<pei::WholeRunTarget> MakeOvmfTarget(const OvmfOptions &options, std::string &error);

// Whether the firmware lacks the harness PEIM: by its manifest where it has
// one (the build writes one only beside what it assembled with the harness),
// else by reading the image. Nothing where the firmware cannot be read.
std::optional<bool> LacksHarness(const std::filesystem::path &firmware);

// A firmware without the harness booted for what the core itself shows:
// nothing of the scenario reaches the module but the flash (flag word,
// field, the variable store with --real-variable-store), and nothing of its
// calls, writes or status can be seen. The run ends when the core's log
// shows the end of PEI (DXE IPL entry) or a failed ASSERT (a DEBUG build
// loops there for ever), at an exception dump, or at the timeout (for a
// build that logs nothing, the usual end).
struct BootReport {
  enum class End { PeiDone, TimedOut, Assert, Exception, QemuFailed } end = End::QemuFailed;
  std::string detail; // Assert: the ASSERT line; Exception: the dump's line; QemuFailed: why
  bool module_in_image = false;   // the firmware holds the module's file
  std::optional<bool> dispatched; // nothing: the core's log says nothing of loading PEIMs
  std::optional<std::uint64_t> load_address, entry_point;
  std::size_t log_lines = 0;
  std::filesystem::path logs_kept; // the run's directory, when it failed
};
// What a DEBUG core's log says of the module's file (dispatched, where), the
// first failed ASSERT (as `detail`, the end then Assert), and the lines
// counted. BootWithoutHarness reads the debug console with it.
void ReadCoreLog(const std::string &log, const EFI_GUID &module, BootReport &report);

std::optional<BootReport> BootWithoutHarness(const OvmfOptions &options,
                                             const pei::Scenario &scenario, std::string &error);

// The scenario names a key the harness cannot express: refused (exit 2).
class Inexpressible : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace ovmf
