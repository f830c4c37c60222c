// The secpei subcommands. Each returns the process exit code: 0 success,
// 1 a fault was found, 2 bad usage or bad input (after a one-line message on
// stderr naming the file and the key or position).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shard.h"

namespace secpei {

class TargetRegistry;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFault = 1;
inline constexpr int kExitUsage = 2;
// Stopped from outside (a signal secpei did not send), as a shell reports
// a process that SIGINT ended.
inline constexpr int kExitInterrupted = 130;

struct RunArgs {
  std::optional<std::string> scenario_path; // none: the embedded default
  std::string target = "emulated";          // a name of the target registry's
  bool json = false;
  bool trace = false;
  unsigned trace_level = 1; // 2 adds every executed instruction
  std::string image_path;   // empty: the image the build produced
  std::optional<std::uint32_t> load_base;
  bool count_instructions = false;  // kvm: single-step to count
  std::optional<unsigned> gdb_port; // ovmf, platform: QEMU halted with a gdb stub
  std::string firmware;             // ovmf: empty: the firmware the build assembled
  std::optional<double> timeout_s;  // ovmf: how long QEMU may run
  bool real_variable_store = false; // ovmf: the firmware\'s own variable service answers
  bool run_defective = false;       // run an image that inspect finds defective
  std::string coverage_path;        // image targets: lcov tracefile of what ran
  std::string expect_path;          // the report it must equal; empty: none
  std::string log_path;             // ovmf, platform: where the debug console's log is kept
};

struct InspectArgs {
  std::string image_path; // empty: the image the build produced
  bool json = false;
  // firmware images: the address of the first byte, where the images that
  // run in place are checked to lie; none: the image's own, if it tells it
  std::optional<std::uint64_t> flash_base;
};

struct FuzzArgs {
  std::uint64_t iterations = 10000;
  std::uint64_t seed = 1;
  std::string target = "emulated";
  unsigned jobs = 1;
  std::string findings_dir = "findings";
  bool host_too = true;      // image targets: each case on the host build as well
  fuzz::Shard shard;         // --shard K/N: only the cases that fall to shard K
  std::string coverage_path; // image targets: lcov tracefile of what ran in every case
  std::string replay;        // a saved finding, judged again in place of a campaign
  std::string image_path;    // image targets: empty: the image the build produced
};

struct BenchArgs {
  bool json = false;
  double min_time = 0.5; // seconds each figure is measured for, at least
  // --compare/--baseline: another build's `bench --json` figures, or its
  // secpei binary, run interleaved with this one in `rounds` rounds.
  std::string compare;
  unsigned rounds = 3;
  bool slices = false; // every slice's rates in the JSON too (what a round reports)
};

struct FvInsertArgs {
  std::string firmware;
  std::string out;
  std::vector<std::string> ffs_files;
  std::vector<std::string> disable;       // files retyped to RAW
  std::vector<std::string> empty_volumes; // volumes emptied
  std::string volume;                     // receives the files; empty: the PEI core's
  std::string base;                       // the image's flash address; empty: its own, if known
};

struct FvRemoveArgs {
  std::string firmware;
  std::string out;
  std::vector<std::string> guids; // the files removed
  std::string volume;             // only files of this volume; empty: any
};

struct FvReplaceArgs {
  std::string firmware;
  std::string out;
  std::vector<std::string> ffs_files; // each replaces the file of its name
  std::string base;                   // as for insert
  std::string volume;                 // only files of this volume; empty: any
};

struct FvExtractArgs {
  std::string firmware;
  std::string guid; // the file's name
  std::string out;
  std::string section; // a section type: only that section's data; empty: the whole file
  std::string volume;  // only files of this volume; empty: any
};

// The command line parsed and its command run, on these targets.
int RunCommandLine(int argc, char **argv, const TargetRegistry &targets);

int RunCommand(const RunArgs &args, const TargetRegistry &targets);
int InspectCommand(const InspectArgs &args);
int FuzzCommand(const FuzzArgs &args, const TargetRegistry &targets);
int BenchCommand(const BenchArgs &args, const TargetRegistry &targets);
int FvInsertCommand(const FvInsertArgs &args);
int FvExtractCommand(const FvExtractArgs &args);
int FvRemoveCommand(const FvRemoveArgs &args);
int FvReplaceCommand(const FvReplaceArgs &args);
int ScenarioCommand();

// A write of standard output failed: main turns that into exit 2 with one
// message after any command, so a command that catches the failure as an
// exception leaves the saying to main.
bool OutputFailed();

// The image the build produced, found beside the secpei binary.
std::string DefaultImagePath();
// The OVMF firmware the build assembled with the harness and the module.
std::string DefaultFirmwarePath();
// Where the build put the platform built from EDK II source.
std::string DefaultPlatformDir();
// The sources it was built from: traces give paths relative to them.
std::string SourceRoot();

} // namespace secpei
