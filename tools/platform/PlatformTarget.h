// --target platform: the real image in the platform built from EDK II
// source (Platform/SecurityConfigPlatformPkg), executing in place from flash
// under the real PEI core, its PCD writes received by the real PCD PEIM and
// read back from the real database, its variables in the real flash store
// read through the real variable PEIM. The platform's scenario PEIM sets
// each run up from fw_cfg; its log becomes the report.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Scenario.h"
#include "Target.h"

namespace platform {

struct PlatformOptions {
  // build/platform: the firmware and platform.json, written by
  // scripts/platform-build.sh.
  std::filesystem::path dir;
  std::chrono::milliseconds timeout{20000};
  std::optional<unsigned> gdb_port;
  // The debug console of the run (the core's log and the scenario PEIM's),
  // kept here whatever the outcome.
  std::filesystem::path log;
  // For --gdb: the module's debug copy gdb reads its symbols from.
  std::filesystem::path debug_symbols;
  // The image the platform build took (its debug companion beside it),
  // which names the callers in a trace; source paths under `source_root`
  // relative to it.
  std::filesystem::path image;
  std::string source_root;
  std::filesystem::path scratch = std::filesystem::temp_directory_path();
};

// Why the target cannot run here (QEMU missing, the platform not built), or
// nothing.
std::optional<std::string> PlatformUnavailable(const PlatformOptions &options);

// The first key of the scenario a real platform cannot express (a forced
// status, a size written back, a service installed without an interface
// that only its producer could install, a pool smaller than the module
// takes from the core's), named as the scenario names it; or nothing.
std::optional<std::string> PlatformCannotExpress(const pei::Scenario &scenario);

// The scenario with every key PlatformCannotExpress refuses dropped (or, for
// the pool, raised to what the module takes), and both services the module
// depends on installed: the part of a generated case that a real platform
// runs to a report comparable with the model's.
pei::Scenario ExpressibleCase(pei::Scenario scenario);

std::unique_ptr<pei::WholeRunTarget> MakePlatformTarget(const PlatformOptions &options,
                                                        std::string &error);

} // namespace platform
