#include "Targets.h"

#include <filesystem>

#include <fmt/format.h>

#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "KvmTarget.h"
#include "OvmfTarget.h"
#include "PlatformTarget.h"

namespace secpei {

namespace {

// The host build has no image to load, relocate or single-step; accepting
// these options would report on something other than what was asked for.
std::unique_ptr<pei::Target> MakeHostTarget(const RunArgs &args, std::string &error) {
  const char *image_only = !args.image_path.empty()      ? "--image"
                           : args.load_base              ? "--load-base"
                           : args.count_instructions     ? "--count-instructions"
                           : args.trace_level > 1        ? "--trace-level 2"
                           : !args.coverage_path.empty() ? "--coverage"
                                                         : nullptr;
  if (image_only != nullptr) {
    error = fmt::format("{} needs an image target (emulated or kvm), not 'host'", image_only);
    return nullptr;
  }
  return std::make_unique<host::HostTarget>();
}

emu::ImageTargetOptions ImageOptions(const RunArgs &args) {
  emu::ImageTargetOptions options;
  options.image_path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  options.load_base = args.load_base;
  options.trace_level = args.trace ? args.trace_level : 0;
  options.coverage = !args.coverage_path.empty();
  options.source_root = SourceRoot();
  return options;
}

// The real image in emulation. It counts instructions on every run, so
// --count-instructions (the kvm target's single-stepping) changes nothing.
std::unique_ptr<pei::Target> MakeUnicornTarget(const RunArgs &args, std::string &error) {
  return emu::MakeImageTarget(ImageOptions(args), error);
}

// Refused up front where the kernel offers no usable KVM, so the message
// says that rather than what failed first inside the engine.
std::unique_ptr<pei::Target> MakeKvmTarget(const RunArgs &args, std::string &error) {
  if (auto why = emu::KvmMachine::Unavailable()) {
    error = fmt::format("--target kvm: /dev/kvm is not usable on this machine ({})", *why);
    return nullptr;
  }
  emu::KvmOptions kvm;
  kvm.count_instructions = args.count_instructions;
  return emu::MakeKvmTarget(ImageOptions(args), kvm, error);
}

// The real PEI core in QEMU. It loads the image the firmware was assembled
// with and relocates it itself; its trace is the module's service calls as
// the harness saw them, without instructions (QEMU, not our engine, runs them).
std::unique_ptr<pei::Target> MakeRealCoreTarget(const RunArgs &args, std::string &error) {
  std::optional<ovmf::OvmfOptions> options = RealCoreOptions(args, error);
  if (!options)
    return nullptr;
  return ovmf::MakeOvmfTarget(*options, error);
}

} // namespace

std::optional<ovmf::OvmfOptions> RealCoreOptions(const RunArgs &args, std::string &error) {
  const char *unsupported = !args.image_path.empty()  ? "--image (assemble a firmware with it)"
                            : args.load_base          ? "--load-base (the core picks the address)"
                            : args.count_instructions ? "--count-instructions"
                            : args.trace_level > 1    ? "--trace-level 2"
                            : !args.coverage_path.empty()
                                ? "--coverage (QEMU runs it, not our engine)"
                                : nullptr;
  if (unsupported != nullptr) {
    error = fmt::format("--target ovmf does not take {}", unsupported);
    return std::nullopt;
  }
  ovmf::OvmfOptions options;
  options.firmware = args.firmware.empty() ? DefaultFirmwarePath() : args.firmware;
  options.gdb_port = args.gdb_port;
  options.real_variable_store = args.real_variable_store;
  options.image = DefaultImagePath();
  options.debug_symbols = std::filesystem::path(DefaultImagePath()).replace_extension(".debug.elf");
  options.source_root = SourceRoot();
  options.log = args.log_path;
  if (args.gdb_port)
    options.timeout = std::chrono::hours(24); // a person at the debugger sets the pace
  if (args.timeout_s)
    options.timeout = std::chrono::milliseconds(static_cast<long long>(*args.timeout_s * 1000));
  return options;
}

namespace {

// The platform built from EDK II source: the image is the one its build
// took from the bundle, run where the core runs it.
std::unique_ptr<pei::Target> MakePlatformTarget(const RunArgs &args, std::string &error) {
  const char *unsupported =
      !args.image_path.empty()      ? "--image (the platform build takes the bundle's)"
      : args.load_base              ? "--load-base (the core runs it in place)"
      : args.count_instructions     ? "--count-instructions"
      : args.trace_level > 1        ? "--trace-level 2"
      : !args.coverage_path.empty() ? "--coverage (QEMU runs it, not our engine)"
      : !args.firmware.empty()      ? "--firmware"
      : args.real_variable_store    ? "--real-variable-store (it always has one)"
                                    : nullptr;
  if (unsupported != nullptr) {
    error = fmt::format("--target platform does not take {}", unsupported);
    return nullptr;
  }
  platform::PlatformOptions options;
  options.dir = DefaultPlatformDir();
  options.gdb_port = args.gdb_port;
  options.log = args.log_path;
  options.image = DefaultImagePath();
  options.debug_symbols = std::filesystem::path(DefaultImagePath()).replace_extension(".debug.elf");
  options.source_root = SourceRoot();
  if (args.gdb_port)
    options.timeout = std::chrono::hours(24);
  if (args.timeout_s)
    options.timeout = std::chrono::milliseconds(static_cast<long long>(*args.timeout_s * 1000));
  return platform::MakePlatformTarget(options, error);
}

} // namespace

std::unique_ptr<pei::Target> MakeTarget(const RunArgs &args, std::string &error) {
  if (args.target == "platform")
    return MakePlatformTarget(args, error);
  if (args.target != "ovmf" && (args.gdb_port || !args.firmware.empty() || args.timeout_s ||
                                args.real_variable_store || !args.log_path.empty())) {
    // --gdb, --timeout and --log serve both QEMU targets.
    error = !args.firmware.empty() ? std::string("--firmware needs --target ovmf")
            : args.real_variable_store
                ? std::string("--real-variable-store needs --target ovmf")
                : fmt::format("{} needs --target ovmf or platform", args.gdb_port    ? "--gdb"
                                                                    : args.timeout_s ? "--timeout"
                                                                                     : "--log");
    return nullptr;
  }
  if (args.target == "host")
    return MakeHostTarget(args, error);
  if (args.target == "emulated")
    return MakeUnicornTarget(args, error);
  if (args.target == "kvm")
    return MakeKvmTarget(args, error);
  if (args.target == "ovmf")
    return MakeRealCoreTarget(args, error);
  error = fmt::format("target '{}' is not available in this build", args.target);
  return nullptr;
}

bool IsImageTarget(std::string_view name) {
  return name == "emulated" || name == "kvm" || name == "ovmf" || name == "platform";
}

} // namespace secpei
