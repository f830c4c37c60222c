#include "OvmfTarget.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "FirmwareContents.h"
#include "FlashUnit1.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "HarnessLogDecode.h"
#include "ImageFile.h"
#include "ModuleSymbols.h"
#include "PeHeaders.h"
#include "QemuRun.h"
#include "RunDirectory.h"
#include "ScenarioBlob.h"
#include "ScenarioBlobFormat.h"
#include "StatusNames.h"
#include "VariableStoreImage.h"

namespace ovmf {

namespace {

constexpr std::string_view kExceptionDump = "!!!! ";

std::string FirstLine(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// QEMU's words when the port for its gdb stub is taken.
bool GdbSocketRefused(const std::string &qemu_said) {
  return qemu_said.find("Address already in use") != std::string::npos ||
         qemu_said.find("Failed to bind socket") != std::string::npos;
}

// Whether QEMU could listen on 127.0.0.1:PORT (it sets SO_REUSEADDR too, so
// a port left in TIME_WAIT is no obstacle to it either); the reason if not.
std::optional<std::string> PortTaken(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt; // QEMU will say what is wrong
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  const int bind_errno = errno;
  ::close(fd);
  if (bound || bind_errno != EADDRINUSE)
    return std::nullopt;
  return std::string(std::strerror(bind_errno));
}

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

std::string ReadText(const std::filesystem::path &path) {
  auto bytes = ReadFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::filesystem::path ManifestPath(const std::filesystem::path &firmware) {
  std::filesystem::path manifest = firmware;
  manifest += ".json";
  return manifest;
}

// --log: the debug console as it was when the run ended.
void KeepLog(const std::filesystem::path &debug, const std::filesystem::path &log) {
  if (log.empty())
    return;
  std::error_code error;
  if (std::filesystem::exists(debug, error))
    std::filesystem::copy_file(debug, log, std::filesystem::copy_options::overwrite_existing,
                               error);
  else if (!WriteFile(log, {}))
    error = std::make_error_code(std::errc::io_error);
  if (error)
    throw std::runtime_error(
        fmt::format("--log {}: cannot write: {}", log.string(), error.message()));
}

// EDK II's DebugAssert: "ASSERT [Module] File.c(123): Expression" (or
// without the module's name), at the start of a line. A DEBUG build loops
// there for ever.
constexpr std::string_view kAssert = "ASSERT ";

// OVMF's exception dump on the serial port, its first line whole.
bool DumpComplete(const std::filesystem::path &serial_log) {
  std::error_code error;
  if (std::filesystem::file_size(serial_log, error) == 0 || error)
    return false;
  const std::string serial = ReadText(serial_log);
  const std::size_t dump = serial.find(kExceptionDump);
  return dump != std::string::npos && serial.find('\n', dump) != std::string::npos;
}

// The debug console as it grows. A DEBUG core's log reaches some 100 KiB, so
// only what was added since the last look is read; only whole lines are
// judged (the console is written a byte at a time, and an ASSERT's line
// must be seen to its end).
class ConsoleWatch {
public:
  explicit ConsoleWatch(std::filesystem::path path) : path_(std::move(path)) {}

  // Whether a line added since the last call is a failed ASSERT or holds
  // `marker` (when not empty).
  bool Stopped(std::string_view marker = {}) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(looked_));
    const std::string added(std::istreambuf_iterator<char>(in), {});
    looked_ += added.size();
    partial_ += added;
    std::size_t line_start = 0;
    for (std::size_t end; (end = partial_.find('\n', line_start)) != std::string::npos;
         line_start = end + 1) {
      const std::string_view line(partial_.data() + line_start, end - line_start);
      if (line.rfind(kAssert, 0) == 0 ||
          (!marker.empty() && line.find(marker) != std::string_view::npos))
        return true;
    }
    partial_.erase(0, line_start);
    return false;
  }

private:
  std::filesystem::path path_;
  std::uint64_t looked_ = 0;
  std::string partial_;
};

// The first failed ASSERT in a debug-console log, without its line end.
std::optional<std::string> FirstAssert(const std::string &log) {
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos)
      end = log.size();
    if (log.compare(at, kAssert.size(), kAssert) == 0) {
      const std::string line = log.substr(at, end - at);
      return line.substr(0, line.find_last_not_of('\r') + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The two flash units' files as the layout of OVMF32_CODE_4M takes them;
// nothing, with `error` set, for a file of another size.
std::optional<std::vector<std::uint8_t>> ReadCodeImage(const std::filesystem::path &firmware,
                                                       std::string &error) {
  auto code = ReadFile(firmware);
  if (!code || code->size() != kCodeBytes) {
    error = fmt::format("--target ovmf: {} is not a {:#x}-byte code image (the layout of "
                        "OVMF32_CODE_4M, whose variable store goes in the second flash unit)",
                        firmware.string(), kCodeBytes);
    return std::nullopt;
  }
  return code;
}

std::optional<std::vector<std::uint8_t>> ReadVarsImage(const std::filesystem::path &vars,
                                                       std::string &error) {
  auto store = ReadFile(vars);
  if (!store || store->size() != kVarsBytes) {
    error = fmt::format("--target ovmf: {} is not a {:#x}-byte variable store", vars.string(),
                        kVarsBytes);
    return std::nullopt;
  }
  return store;
}

// The store flash unit 1 holds: the scenario's variables written into it
// as the variable services read them (--real-variable-store), or as it is.
std::vector<std::uint8_t> StoreForRun(std::vector<std::uint8_t> vars, bool real_variable_store,
                                      const pei::Scenario &scenario) {
  if (!real_variable_store)
    return vars;
  StoreImage store = WriteVariableStore(vars, scenario.variables);
  if (!store.vars)
    throw Inexpressible(fmt::format("--target ovmf --real-variable-store: {}", store.error));
  return std::move(*store.vars);
}

// The files of one QEMU run, all in its own directory.
QemuRunPlan PlanIn(const RunDirectory &dir, const std::filesystem::path &firmware,
                   std::chrono::milliseconds timeout) {
  QemuRunPlan plan;
  plan.code = firmware;
  plan.unit1 = dir.path() / "unit1.fd";
  plan.blob = dir.path() / "scenario.bin";
  plan.serial = dir.path() / "serial.log";
  plan.debug = dir.path() / "debug.log";
  plan.stderr_log = dir.path() / "qemu.stderr";
  plan.timeout = timeout;
  return plan;
}

void WriteRunFiles(const QemuRunPlan &plan, std::span<const std::uint8_t> blob,
                   const pei::Scenario &scenario, const std::vector<std::uint8_t> &store,
                   const RunDirectory &dir) {
  if (!WriteFile(plan.blob, blob) ||
      !WriteFile(plan.unit1, Unit1Image(scenario.flag_word, scenario.fixed_field, store)))
    throw std::runtime_error(
        fmt::format("cannot write the run's files in {}", dir.path().string()));
}

// QEMU to the run's end, the debug console kept where --log asks. Ended by
// a signal secpei did not send, the run is not the scenario's doing:
// nothing is concluded, and its directory is not kept.
QemuOutcome RunToEnd(const std::filesystem::path &qemu, const QemuRunPlan &plan,
                     const std::filesystem::path &log) {
  const QemuOutcome outcome = RunQemu(qemu, plan);
  KeepLog(plan.debug, log);
  if (outcome.kind == QemuOutcome::Kind::Interrupted) {
    throw pei::Interrupted(
        fmt::format("QEMU was ended by signal {} ({}), which secpei did not send", outcome.signal,
                    strsignal(outcome.signal)));
  }
  return outcome;
}

// A failed run's logs are the evidence; the 4.5 MiB flash unit is made
// again from the scenario at will.
void KeepLogs(RunDirectory &dir, const QemuRunPlan &plan) {
  std::error_code ignored;
  std::filesystem::remove(plan.unit1, ignored);
  dir.Keep();
}

class OvmfTarget final : public pei::WholeRunTarget {
public:
  OvmfTarget(OvmfOptions options, std::filesystem::path qemu, EFI_GUID module_file,
             std::vector<std::uint8_t> vars)
      : options_(std::move(options)), qemu_(std::move(qemu)), module_file_(module_file),
        vars_(std::move(vars)), symbols_(options_.image, options_.source_root) {}

  pei::Report RunWhole(const pei::Scenario &scenario, const pei::RunOptions &options) override {
    trace_calls_ = options.trace_calls;
    if (auto why = InexpressibleKey(scenario))
      throw Inexpressible(fmt::format("--target ovmf: {}", *why));
    if (options_.real_variable_store) {
      if (auto why = RealStoreCannotExpress(scenario))
        throw Inexpressible(fmt::format("--target ovmf --real-variable-store: {}", *why));
    }
    if (!options_.gdb_port)
      return Run(scenario, std::nullopt, options_.timeout).report;
    // The core picks the load address; a first run learns it (the same
    // firmware and scenario load the module at the same place), so that gdb
    // can be told before the halted run starts.
    HarnessRun first = Run(scenario, std::nullopt, std::chrono::seconds(20));
    if (!first.load_base || !first.report.violations.empty())
      return std::move(first.report);
    const std::string commands = GdbCommands(*options_.gdb_port, *first.load_base);
    fmt::print(stderr,
               "secpei: QEMU is halted with its gdb stub on 127.0.0.1:{}; the core loads the "
               "module at {:#010x}. In another shell:\n  {}\n",
               *options_.gdb_port, *first.load_base, commands);
    std::fflush(stderr);
    HarnessRun run = Run(scenario, options_.gdb_port, options_.timeout);
    if (run.load_base && *run.load_base != *first.load_base)
      run.report.violations.push_back(fmt::format(
          "the core loaded the module at {:#x} this time, not at {:#x} as printed for gdb",
          *run.load_base, *first.load_base));
    return std::move(run.report);
  }

private:
  // gdb-multiarch's command line: the debug copy's sections where the core
  // put the image's (both are one link, so their addresses agree).
  std::string GdbCommands(unsigned port, std::uint32_t base) const {
    const pe::ImageFile file = pe::ReadImageFile(options_.image.string());
    const pe::PeHeadersRead read = pe::ReadPeHeaders(file.bytes);
    std::string sections;
    std::string text = "?";
    if (read.headers) {
      for (const pe::SectionHeader &section : read.headers->sections) {
        const std::string address = fmt::format("{:#x}", base + section.rva);
        if (section.name == ".text")
          text = address;
        else if (section.name != ".reloc")
          sections += fmt::format(" -s {} {}", section.name, address);
      }
    }
    return fmt::format("gdb-multiarch -q -nx -ex 'set architecture i386' -ex 'target remote "
                       "127.0.0.1:{}' -ex 'add-symbol-file {} {}{}' -ex 'break "
                       "SecurityConfigPeiEntry' -ex continue",
                       port, options_.debug_symbols.string(), text, sections);
  }

  HarnessRun Run(const pei::Scenario &scenario, std::optional<unsigned> gdb_port,
                 std::chrono::milliseconds timeout) {
    // The size the harness reads is checked before anything of the run is
    // made: a store too large for it is refused at once.
    const std::vector<std::uint8_t> blob =
        ScenarioBlob(scenario, module_file_, options_.real_variable_store);
    if (blob.size() > SCENARIO_BLOB_MAX_BYTES) {
      throw Inexpressible(fmt::format("--target ovmf: the scenario's variables and interfaces "
                                      "take {} bytes, more than the harness reads ({})",
                                      blob.size(), SCENARIO_BLOB_MAX_BYTES));
    }
    RunDirectory dir(options_.scratch);
    QemuRunPlan plan = PlanIn(dir, options_.firmware, timeout);
    plan.gdb_port = gdb_port;
    WriteRunFiles(plan, blob, scenario, StoreForRun(vars_, options_.real_variable_store, scenario),
                  dir);

    // OVMF dumps a CPU exception on the serial port and then spins: seen
    // there, the run is over.
    // Only once the dump's first line is whole: QEMU is killed at once, and
    // the report quotes that line. A failed ASSERT of a DEBUG build ends it too.
    ConsoleWatch console(plan.debug);
    plan.hopeless = [&plan, &console] { return DumpComplete(plan.serial) || console.Stopped(); };
    const QemuOutcome outcome = RunToEnd(qemu_, plan, options_.log);
    const std::string debug_log = ReadText(plan.debug);
    HarnessRun run = DecodeHarnessLog(debug_log, symbols_.DecodeOptions(trace_calls_));
    std::vector<std::string> failures;
    const std::string serial = ReadText(plan.serial);
    // Why the entry point never came back, as the emulated target says it.
    const char *not_returned = "exit";
    switch (outcome.kind) {
    case QemuOutcome::Kind::NotStarted:
      failures.push_back(fmt::format("QEMU did not start: {}", outcome.error));
      break;
    case QemuOutcome::Kind::GaveUp:
      not_returned = "fault";
      break; // the exception dump below says why
    case QemuOutcome::Kind::TimedOut:
      not_returned = "timeout";
      failures.push_back(
          fmt::format("QEMU ran past the {} ms timeout and was killed", timeout.count()));
      break;
    case QemuOutcome::Kind::Exited:
      // The exit device makes QEMU's status (value << 1) | 1; the harness writes 0.
      if (outcome.exit_status != 1) {
        const std::string qemu_said = ReadText(plan.stderr_log);
        if (gdb_port && GdbSocketRefused(qemu_said)) {
          throw std::runtime_error(fmt::format("--gdb {}: QEMU could not listen on "
                                               "127.0.0.1:{}: {}",
                                               *gdb_port, *gdb_port, FirstLine(qemu_said)));
        }
        failures.push_back(fmt::format("QEMU exited with status {}, not through the harness",
                                       outcome.exit_status));
      }
      break;
    case QemuOutcome::Kind::Interrupted:
      break;
    }
    if (auto assertion = FirstAssert(debug_log))
      failures.push_back(fmt::format("the firmware failed an ASSERT: {}", *assertion));
    if (const std::size_t dump = serial.find(kExceptionDump); dump != std::string::npos)
      failures.push_back(
          fmt::format("the serial log holds a CPU exception dump: {}",
                      serial.substr(dump, serial.find_first_of("\r\n", dump) - dump)));
    if (!run.ended) {
      const std::string qemu_said = ReadText(plan.stderr_log);
      failures.push_back(qemu_said.empty()
                             ? std::string("the harness's end marker is missing")
                             : fmt::format("the harness's end marker is missing; QEMU said: {}",
                                           qemu_said.substr(0, qemu_said.find('\n'))));
    } else if (!run.dispatched)
      failures.push_back("the core did not dispatch the module (its dependency expression was "
                         "not met, or it failed to load)");
    // The report's status is the entry point's only where the harness saw
    // it come back; otherwise it says that it did not, and why.
    if (!run.returned) {
      pei::DidNotReturn missing;
      missing.call = "entry point";
      missing.kind = run.dispatched ? not_returned : "never called";
      missing.reason = failures.empty() ? std::string("the harness saw no return")
                                        : fmt::format("{}", fmt::join(failures, "; "));
      run.report.status = pei::kEfiAborted;
      run.report.did_not_return.push_back(std::move(missing));
    }
    if (!failures.empty() || !run.report.violations.empty()) {
      KeepLogs(dir, plan);
      failures.push_back(fmt::format("logs kept: {}, {} (QEMU's own messages: {})",
                                     plan.debug.string(), plan.serial.string(),
                                     plan.stderr_log.string()));
    }
    for (std::string &f : failures)
      run.report.violations.push_back(std::move(f));
    return run;
  }

  OvmfOptions options_;
  std::filesystem::path qemu_;
  EFI_GUID module_file_;
  std::vector<std::uint8_t> vars_;
  ModuleSymbols symbols_;
  bool trace_calls_ = false;
};

std::optional<std::string> ReadManifest(const std::filesystem::path &firmware, EFI_GUID &module) {
  const std::filesystem::path path = ManifestPath(firmware);
  const std::string text = ReadText(path);
  // The parser's "unexpected end of input" would not say what is wrong.
  if (text.empty())
    return fmt::format("{}: the firmware manifest is empty or unreadable", path.string());
  try {
    const nlohmann::json manifest = nlohmann::json::parse(text);
    auto guid = pei::ParseGuid(manifest.at("module_file").get<std::string>());
    if (!guid)
      return fmt::format("{}: module_file is no GUID", path.string());
    module = *guid;
    return std::nullopt;
  } catch (const std::exception &e) {
    return fmt::format("{}: unreadable firmware manifest ({})", path.string(), e.what());
  }
}

} // namespace

std::optional<std::string> OvmfUnavailable(const OvmfOptions &options) {
  std::filesystem::path qemu;
  if (auto why = FindQemu(qemu))
    return why;
  std::error_code error;
  if (!std::filesystem::is_regular_file(options.vars, error))
    return fmt::format("{} is missing (Debian package ovmf-ia32)", options.vars.string());
  if (!std::filesystem::is_regular_file(options.firmware, error))
    return fmt::format("the assembled firmware {} is missing (built from Debian's ovmf-ia32)",
                       options.firmware.string());
  return std::nullopt;
}

std::unique_ptr<pei::WholeRunTarget> MakeOvmfTarget(const OvmfOptions &options,
                                                    std::string &error) {
  if (auto why = OvmfUnavailable(options)) {
    error = fmt::format("--target ovmf: {}", *why);
    return nullptr;
  }
  if (options.gdb_port) {
    if (auto why = PortTaken(*options.gdb_port)) {
      error = fmt::format("--gdb {}: 127.0.0.1:{} is in use ({}); name a free port",
                          *options.gdb_port, *options.gdb_port, *why);
      return nullptr;
    }
  }
  std::filesystem::path qemu;
  FindQemu(qemu);
  auto code = ReadCodeImage(options.firmware, error);
  if (!code)
    return nullptr;
  EFI_GUID module{};
  std::error_code missing;
  if (std::filesystem::exists(ManifestPath(options.firmware), missing)) {
    if (auto why = ReadManifest(options.firmware, module)) {
      error = fmt::format("--target ovmf: {}", *why);
      return nullptr;
    }
  } else {
    const FirmwareContents contents = ReadFirmwareContents(*code);
    if (!contents.error.empty() || !contents.harness || !contents.module) {
      error = fmt::format("--target ovmf: {} {}", options.firmware.string(),
                          !contents.error.empty() ? contents.error
                          : !contents.harness
                              ? "holds no harness PEIM"
                              : "holds no file of the module (" +
                                    pei::FormatGuid(SECURITY_CONFIG_PEI_FILE_GUID) + ")");
      return nullptr;
    }
    module = *contents.module;
    fmt::print(stderr,
               "secpei: --target ovmf: {} has no manifest ({}): the harness and the module's "
               "file {} were found in it; which package, version and input it was assembled "
               "from is not known\n",
               options.firmware.string(), ManifestPath(options.firmware).filename().string(),
               pei::FormatGuid(module));
  }
  auto vars = ReadVarsImage(options.vars, error);
  if (!vars)
    return nullptr;
  return std::make_unique<OvmfTarget>(options, qemu, module, std::move(*vars));
}

std::optional<bool> LacksHarness(const std::filesystem::path &firmware) {
  std::error_code missing;
  if (std::filesystem::exists(ManifestPath(firmware), missing))
    return false;
  auto code = ReadFile(firmware);
  if (!code)
    return std::nullopt;
  const FirmwareContents contents = ReadFirmwareContents(*code);
  if (!contents.error.empty())
    return std::nullopt;
  return !contents.harness;
}

// "Loading PEIM 5E0C2D71-..." (which file) and, once the image is loaded,
// "Loading PEIM at 0x000... EntryPoint=0x000... Name.efi" (where).
void ReadCoreLog(const std::string &log, const EFI_GUID &module, BootReport &report) {
  bool any = false, ours = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos)
      end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    ++report.log_lines;
    if (line.rfind(kAssert, 0) == 0 && report.end != BootReport::End::Assert) {
      report.end = BootReport::End::Assert;
      report.detail = line.substr(0, line.find_last_not_of("\r") + 1);
    }
    constexpr std::string_view kLoading = "Loading PEIM ";
    const std::size_t at = line.find(kLoading);
    if (at == std::string::npos)
      continue;
    any = true;
    const std::string rest = line.substr(at + kLoading.size());
    if (rest.rfind("at ", 0) == 0) {
      if (ours && !report.load_address) {
        unsigned long long base = 0, entry = 0;
        if (std::sscanf(rest.c_str(), "at %llx EntryPoint=%llx", &base, &entry) == 2) {
          report.load_address = base;
          report.entry_point = entry;
        }
      }
      continue;
    }
    const auto guid = pei::ParseGuid(rest.substr(0, 36));
    ours = guid && pei::SameGuid(*guid, module);
    if (ours)
      report.dispatched = true;
  }
  if (any && !report.dispatched)
    report.dispatched = false;
}

std::optional<BootReport> BootWithoutHarness(const OvmfOptions &options,
                                             const pei::Scenario &scenario, std::string &error) {
  if (auto why = OvmfUnavailable(options)) {
    error = fmt::format("--target ovmf: {}", *why);
    return std::nullopt;
  }
  std::filesystem::path qemu;
  FindQemu(qemu);
  auto code = ReadCodeImage(options.firmware, error);
  if (!code)
    return std::nullopt;
  auto vars = ReadVarsImage(options.vars, error);
  if (!vars)
    return std::nullopt;
  BootReport report;
  const FirmwareContents contents = ReadFirmwareContents(*code);
  report.module_in_image = contents.module.has_value();
  const EFI_GUID module = contents.module.value_or(SECURITY_CONFIG_PEI_FILE_GUID);

  const std::vector<std::uint8_t> store =
      StoreForRun(std::move(*vars), options.real_variable_store, scenario);
  RunDirectory dir(options.scratch);
  QemuRunPlan plan = PlanIn(dir, options.firmware, options.timeout);
  // The scenario file is read by nothing here; QEMU wants the file.
  WriteRunFiles(plan, {}, scenario, store, dir);
  constexpr std::string_view kPeiDone = "DXE IPL Entry";
  ConsoleWatch console(plan.debug);
  plan.hopeless = [&plan, &console, kPeiDone] {
    return DumpComplete(plan.serial) || console.Stopped(kPeiDone);
  };
  const QemuOutcome outcome = RunToEnd(qemu, plan, options.log);
  const std::string log = ReadText(plan.debug);
  const std::string serial = ReadText(plan.serial);
  ReadCoreLog(log, module, report);
  if (report.end == BootReport::End::Assert) {
    // ReadCoreLog set it: the core stopped there.
  } else if (const std::size_t dump = serial.find(kExceptionDump); dump != std::string::npos) {
    report.end = BootReport::End::Exception;
    report.detail = serial.substr(dump, serial.find_first_of("\r\n", dump) - dump);
  } else if (log.find(kPeiDone) != std::string::npos) {
    report.end = BootReport::End::PeiDone;
  } else if (outcome.kind == QemuOutcome::Kind::TimedOut) {
    report.end = BootReport::End::TimedOut;
  } else {
    report.end = BootReport::End::QemuFailed;
    const std::string qemu_said = ReadText(plan.stderr_log);
    report.detail =
        outcome.kind == QemuOutcome::Kind::NotStarted
            ? outcome.error
            : fmt::format("QEMU exited with status {}{}", outcome.exit_status,
                          qemu_said.empty() ? ""
                                            : ": " + qemu_said.substr(0, qemu_said.find('\n')));
  }
  if (report.end == BootReport::End::Exception || report.end == BootReport::End::QemuFailed ||
      report.end == BootReport::End::Assert) {
    KeepLogs(dir, plan);
    report.logs_kept = dir.path();
  }
  return report;
}

} // namespace ovmf
