// One QEMU run of a scenario under the real PEI core, whichever PEIM (the
// OVMF harness, the built platform's scenario PEIM) serves it and reports
// on the debug console: the run's own directory and files, QEMU stopped at
// once where the firmware is beyond help, the console kept for --log, and
// what the run's end shows wrong. What the reporting PEIM's log means is
// the target's to say.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QemuRun.h"
#include "RunDirectory.h"

namespace ovmf {

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path &path);
// The file's bytes as text; empty where it cannot be read.
std::string ReadText(const std::filesystem::path &path);

// The refusal of --gdb PORT where QEMU could not listen on 127.0.0.1:PORT
// for its stub (the port is in use), or nothing (no port, or a free one).
std::optional<std::string> GdbPortRefusal(std::optional<unsigned> port);

// The first failed ASSERT in a debug-console log, without its line end.
std::optional<std::string> FirstAssert(const std::string &log);
// The first line of OVMF's CPU exception dump in a serial log.
std::optional<std::string> ExceptionDump(const std::string &serial);

class QemuScenarioRun {
public:
  // A directory named after `kind` ("secpei-KIND-...") under `scratch`;
  // throws std::runtime_error where it cannot be made.
  QemuScenarioRun(const std::filesystem::path &scratch, std::string_view kind,
                  const std::filesystem::path &code, std::chrono::milliseconds timeout,
                  std::optional<unsigned> gdb_port);

  // The scenario as the fw_cfg file, and the second flash unit; throws
  // std::runtime_error where they cannot be written.
  void WriteFiles(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> unit1);

  // QEMU to the run's end. It is stopped at once at OVMF's exception dump
  // (once its first line is whole: the report quotes it), at a failed
  // ASSERT of a DEBUG build (which loops there for ever), and at a line of
  // the debug console holding `stop_at` (when not empty). The console is
  // copied to `log` when one is named (std::runtime_error where it cannot
  // be). Ended by a signal secpei did not send, the run is not the
  // scenario's doing: pei::Interrupted, and its directory is not kept.
  QemuOutcome Run(const std::filesystem::path &qemu, const std::filesystem::path &log,
                  std::string_view stop_at = {});

  std::string DebugLog() const { return ReadText(plan_.debug); }
  std::string Serial() const { return ReadText(plan_.serial); }
  // The first line QEMU wrote to its standard error, or "".
  std::string QemuSaid() const;

  // What the run's end shows wrong, `reporter` being the PEIM that ends a
  // sound run through the exit device: how QEMU ended, a failed ASSERT, an
  // exception dump. A gdb port QEMU could not listen on is the caller's
  // mistake, not the run's: std::runtime_error naming it.
  std::vector<std::string> Failures(const QemuOutcome &outcome, std::string_view reporter) const;

  // Keeps the directory, its logs being evidence (the 4.5 MiB flash unit
  // is made again from the scenario at will); the line that names them.
  std::string KeepLogs();
  const std::filesystem::path &directory() const { return dir_.path(); }

private:
  RunDirectory dir_;
  QemuRunPlan plan_;
};

} // namespace ovmf
