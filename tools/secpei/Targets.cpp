// The targets of this build: a row each, with the maker that turns the
// command line into it.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "KvmTarget.h"
#include "OvmfTarget.h"
#include "PlatformTarget.h"
#include "TargetRegistry.h"
#include "UnharnessedRun.h"

namespace secpei {

namespace {

using Option = TargetOption;

emu::ImageTargetOptions ImageOptions(const RunArgs &args) {
  emu::ImageTargetOptions options;
  options.image_path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  options.load_base = args.load_base;
  options.trace_level = args.trace ? args.trace_level : 0;
  options.coverage = !args.coverage_path.empty();
  options.source_root = SourceRoot();
  return options;
}

// How long QEMU may run: a person at the debugger sets the pace.
std::optional<std::chrono::milliseconds> QemuTimeout(const RunArgs &args) {
  if (args.timeout_s)
    return std::chrono::milliseconds(static_cast<long long>(*args.timeout_s * 1000));
  if (args.gdb_port)
    return std::chrono::hours(24);
  return std::nullopt;
}

std::filesystem::path DebugSymbols() {
  return std::filesystem::path(DefaultImagePath()).replace_extension(".debug.elf");
}

ovmf::OvmfOptions RealCoreOptions(const RunArgs &args) {
  ovmf::OvmfOptions options;
  options.firmware = args.firmware.empty() ? DefaultFirmwarePath() : args.firmware;
  options.gdb_port = args.gdb_port;
  options.real_variable_store = args.real_variable_store;
  options.image = DefaultImagePath();
  options.debug_symbols = DebugSymbols();
  options.source_root = SourceRoot();
  options.log = args.log_path;
  if (auto timeout = QemuTimeout(args))
    options.timeout = *timeout;
  return options;
}

platform::PlatformOptions PlatformOptionsFor(const RunArgs &args) {
  platform::PlatformOptions options;
  options.dir = DefaultPlatformDir();
  options.gdb_port = args.gdb_port;
  options.log = args.log_path;
  options.image = DefaultImagePath();
  options.debug_symbols = DebugSymbols();
  options.source_root = SourceRoot();
  if (auto timeout = QemuTimeout(args))
    options.timeout = *timeout;
  return options;
}

// What our engines offer the real image: another build of it, another load
// address, exact instruction counts, the instruction trace and coverage.
std::vector<TargetOption> EngineOptions() {
  return {Option::Image, Option::LoadBase, Option::CountInstructions, Option::TraceLevel2,
          Option::Coverage};
}

// The host build has no image to load, relocate or single-step; the image
// targets' options would report on something other than what was asked for.
TargetRow Host() {
  TargetRow row;
  row.name = "host";
  row.help = "the module's host build, called natively";
  row.make = [](const RunArgs &, std::string &) -> pei::AnyTarget {
    return std::make_unique<host::HostTarget>();
  };
  return row;
}

// The real image in emulation. It counts instructions on every run, so
// --count-instructions (the kvm target's single-stepping) changes nothing.
TargetRow Emulated() {
  TargetRow row;
  row.name = "emulated";
  row.help = "the real image in emulation, the default";
  row.runs_image = true;
  row.takes = EngineOptions();
  row.make = [](const RunArgs &args, std::string &error) -> pei::AnyTarget {
    return emu::MakeImageTarget(ImageOptions(args), error);
  };
  return row;
}

// Refused up front where the kernel offers no usable KVM, so the message
// says that rather than what failed first inside the engine.
TargetRow Kvm() {
  TargetRow row;
  row.name = "kvm";
  row.help = "the real image on this machine's CPU through /dev/kvm";
  row.runs_image = true;
  row.takes = EngineOptions();
  row.unavailable = [](const RunArgs &) -> std::optional<std::string> {
    if (auto why = emu::KvmMachine::Unavailable())
      return fmt::format("/dev/kvm is not usable on this machine ({})", *why);
    return std::nullopt;
  };
  row.make = [](const RunArgs &args, std::string &error) -> pei::AnyTarget {
    emu::KvmOptions kvm;
    kvm.count_instructions = args.count_instructions;
    return emu::MakeKvmTarget(ImageOptions(args), kvm, error);
  };
  return row;
}

// The real PEI core in QEMU. It loads the image the firmware was assembled
// with and relocates it itself; its trace is the module's service calls as
// the harness saw them, without instructions (QEMU, not our engine, runs them).
TargetRow Ovmf() {
  TargetRow row;
  row.name = "ovmf";
  row.help = "the real image under the real PEI core of OVMF, in QEMU";
  row.runs_image = true;
  row.takes = {Option::Firmware, Option::RealVariableStore, Option::Gdb, Option::Timeout,
               Option::Log};
  row.refusals = {{Option::Image, "assemble a firmware with it"},
                  {Option::LoadBase, "the core picks the address"},
                  {Option::CountInstructions, ""},
                  {Option::TraceLevel2, ""},
                  {Option::Coverage, "QEMU runs it, not our engine"}};
  row.unavailable = [](const RunArgs &args) {
    return ovmf::OvmfUnavailable(RealCoreOptions(args));
  };
  row.make = [](const RunArgs &args, std::string &error) -> pei::AnyTarget {
    return ovmf::MakeOvmfTarget(RealCoreOptions(args), error);
  };
  row.run_instead = [](const RunArgs &args, const pei::Scenario &scenario) {
    return RunWithoutHarness(args, RealCoreOptions(args), scenario);
  };
  return row;
}

// The platform built from EDK II source: the image is the one its build
// took from the bundle, run where the core runs it. A generated case keeps
// only what a real platform can express.
TargetRow Platform() {
  TargetRow row;
  row.name = "platform";
  row.help = "the real image in the platform built from EDK II source, in QEMU";
  row.runs_image = true;
  row.takes = {Option::Gdb, Option::Timeout, Option::Log};
  row.refusals = {{Option::Image, "the platform build takes the bundle's"},
                  {Option::LoadBase, "the core runs it in place"},
                  {Option::CountInstructions, ""},
                  {Option::TraceLevel2, ""},
                  {Option::Coverage, "QEMU runs it, not our engine"},
                  {Option::Firmware, ""},
                  {Option::RealVariableStore, "it always has one"}};
  row.unavailable = [](const RunArgs &args) {
    return platform::PlatformUnavailable(PlatformOptionsFor(args));
  };
  row.make = [](const RunArgs &args, std::string &error) -> pei::AnyTarget {
    return platform::MakePlatformTarget(PlatformOptionsFor(args), error);
  };
  row.fuzz_case = platform::ExpressibleCase;
  return row;
}

} // namespace

const TargetRegistry &BuiltInTargets() {
  static const TargetRegistry registry({Emulated(), Host(), Kvm(), Ovmf(), Platform()});
  return registry;
}

} // namespace secpei
