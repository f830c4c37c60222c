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

#include "Target.h"

namespace ovmf {

struct OvmfOptions {
  std::filesystem::path firmware; // assembled code image; its manifest beside it (.json)
  std::filesystem::path vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
  std::chrono::milliseconds timeout{20000};
  std::optional<unsigned> gdb_port;
  // The scenario's variables in the flash store, answered by the firmware's
  // own variable service instead of the harness's stand-in.
  bool real_variable_store = false;
  // For --gdb: the image the firmware carries (its section addresses) and
  // the debug copy gdb reads symbols from.
  std::filesystem::path image;
  std::filesystem::path debug_symbols;
  // Where each run's directory goes; kept only when the run failed.
  std::filesystem::path scratch = std::filesystem::temp_directory_path();
};

// Why the target cannot run here (QEMU, OVMF or the assembled firmware
// missing), or nothing.
std::optional<std::string> OvmfUnavailable(const OvmfOptions &options);

std::unique_ptr<pei::Target> MakeOvmfTarget(const OvmfOptions &options, std::string &error);

// The scenario names a key the harness cannot express: refused (exit 2).
class Inexpressible : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace ovmf
