/*
 * Boots a firmware image in QEMU for a scenario and turns what the run logged into a report, by
 * one of two routes. With a harness in the firmware, MakeOvmfTarget checks the files, settles
 * which GUID names the module's file and builds the target, whose RunWhole encodes the scenario,
 * boots and decodes the log. BootWithoutHarness boots from the same flash layout but judges by the
 * core's own messages and the serial output. Setup problems come back as text in `error`, while a
 * scenario that cannot be expressed is thrown as Inexpressible.
 */
#include "OvmfTarget.h"

#include <cstdio>
#include <stdexcept>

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
#include "QemuScenarioRun.h"
#include "ScenarioBlob.h"
#include "ScenarioBlobFormat.h"
#include "StatusNames.h"
#include "VariableStoreImage.h"

namespace ovmf {

namespace {

// The suffix is appended, not swapped in: X.fd gives X.fd.json, so images that differ only in
// their extension keep separate manifests.
std::filesystem::path ManifestPath(const std::filesystem::path &firmware) {
  std::filesystem::path manifest = firmware;
  manifest += ".json";
  return manifest;
}

// EDK II's DebugAssert: "ASSERT [Module] File.c(123): Expression" (or
// without the module's name), at the start of a line. A DEBUG build loops
// there for ever.
constexpr std::string_view kAssert = "ASSERT ";

// The two flash units' files as the layout of OVMF32_CODE_4M takes them;
// nothing, with `error` set, for a file of another size.
std::optional<std::vector<std::uint8_t>> ReadCodeImage(const std::filesystem::path &firmware,
                                                       std::string &error) {
  auto code = ReadFile(firmware);
  // An unreadable file and one of the wrong size get the same message, so `error` is set whenever
  // nothing is returned.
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
  // The store is taken by value: a run with gdb boots twice from the same vars_, and each boot has
  // to start from the store as it was read from disk.
  if (!real_variable_store)
    return vars;
  StoreImage store = WriteVariableStore(vars, scenario.variables);
  if (!store.vars)
    throw Inexpressible(fmt::format("--target ovmf --real-variable-store: {}", store.error));
  return std::move(*store.vars);
}

// Keeps what stays the same between runs: the options, QEMU's path, the module's file GUID, the
// pristine variable store and the symbols. Each RunWhole builds its own blob, flash image and run
// directory from these, so one target can serve scenario after scenario.
class OvmfTarget final : public pei::WholeRunTarget {
public:
  OvmfTarget(OvmfOptions options, std::filesystem::path qemu, EFI_GUID module_file,
             std::vector<std::uint8_t> vars)
      : options_(std::move(options)), qemu_(std::move(qemu)), module_file_(module_file),
        vars_(std::move(vars)), symbols_(options_.image, options_.source_root) {}

  pei::Report RunWhole(const pei::Scenario &scenario, const pei::RunOptions &options) override {
    // Run takes this from the member, not as an argument, so it has to be set before the first
    // call of Run below.
    trace_calls_ = options.trace_calls;
    // Both refusals are thrown before QEMU starts. The second applies only with the real store,
    // where the firmware's own variable service answers instead of the harness and fewer scenarios
    // may fit.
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
    // Without a load address there is nothing to tell gdb, and a first run that already shows a
    // violation is reported as it stands instead of halting a second one.
    if (!first.load_base || !first.report.violations.empty())
      return std::move(first.report);
    const std::string commands = GdbCommands(*options_.gdb_port, *first.load_base);
    fmt::print(stderr,
               "secpei: QEMU is halted with its gdb stub on 127.0.0.1:{}; the core loads the "
               "module at {:#010x}. In another shell:\n  {}\n",
               *options_.gdb_port, *first.load_base, commands);
    std::fflush(stderr);
    HarnessRun run = Run(scenario, options_.gdb_port, options_.timeout);
    // The printed command already carries the first address, so a different one now means gdb's
    // symbols and breakpoint were misplaced; the report says so.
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
      // Each address is the load base plus the section's rva: base 0x820000 and rva 0x1000 give
      // 0x821000. The address of .text is kept apart because add-symbol-file takes it as its
      // positional argument, while the other sections each need -s. Without readable headers or a
      // .text section the command shows "?" in its place.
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

  // One boot from start to finish: encode, write the files, run QEMU, decode the debug log, then
  // gather what went wrong. Failures of the run itself are collected apart from the decoder's
  // violations, because they also explain a missing return, and are appended to the violations
  // only at the end.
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
    QemuScenarioRun qemu_run(options_.scratch, "ovmf", options_.firmware, timeout, gdb_port);
    qemu_run.WriteFiles(blob,
                        Unit1Image(scenario.flag_word, scenario.fixed_field,
                                   StoreForRun(vars_, options_.real_variable_store, scenario)));
    const QemuOutcome outcome = qemu_run.Run(qemu_, options_.log);
    HarnessRun run = DecodeHarnessLog(qemu_run.DebugLog(), symbols_.DecodeOptions(trace_calls_));
    std::vector<std::string> failures = qemu_run.Failures(outcome, "the harness");
    // Why the entry point never came back, as the emulated target says it.
    const char *not_returned = outcome.kind == QemuOutcome::Kind::GaveUp     ? "fault"
                               : outcome.kind == QemuOutcome::Kind::TimedOut ? "timeout"
                                                                             : "exit";
    // A missing end marker is tested first: a log that breaks off cannot prove that the core
    // skipped the module, so the dispatch is questioned only when the log is complete.
    if (!run.ended) {
      const std::string qemu_said = qemu_run.QemuSaid();
      failures.push_back(
          qemu_said.empty()
              ? std::string("the harness's end marker is missing")
              : fmt::format("the harness's end marker is missing; QEMU said: {}", qemu_said));
    } else if (!run.dispatched)
      failures.push_back("the core did not dispatch the module (its dependency expression was "
                         "not met, or it failed to load)");
    // The report's status is the entry point's only where the harness saw
    // it come back; otherwise it says that it did not, and why.
    if (!run.returned) {
      // A module that was dispatched but ran into the timeout gets kind "timeout"; one the core
      // never called gets "never called", however QEMU ended. The reason joins all failures
      // gathered so far, as in "a; b".
      pei::DidNotReturn missing;
      missing.call = "entry point";
      missing.kind = run.dispatched ? not_returned : "never called";
      missing.reason = failures.empty() ? std::string("the harness saw no return")
                                        : fmt::format("{}", fmt::join(failures, "; "));
      run.report.status = pei::kEfiAborted;
      // The trace ends as the emulated target's does when a call stays out.
      if (trace_calls_)
        run.report.trace.push_back(pei::DidNotReturnEvent{pei::Phase::Entry, missing});
      // Moved only now, because the trace event above takes a copy of the same record.
      run.report.did_not_return.push_back(std::move(missing));
    }
    // Added after the reason was joined, so the text about the kept logs becomes the last
    // violation but does not appear in the reason. A run with neither failures nor violations
    // keeps no logs.
    if (!failures.empty() || !run.report.violations.empty())
      failures.push_back(qemu_run.KeepLogs());
    for (std::string &f : failures)
      run.report.violations.push_back(std::move(f));
    return run;
  }

  // Has to stay declared before symbols_: members are initialised in declaration order, and the
  // constructor builds symbols_ from options_.image and options_.source_root after the parameter
  // has been moved from.
  OvmfOptions options_;
  std::filesystem::path qemu_;
  EFI_GUID module_file_;
  std::vector<std::uint8_t> vars_;
  ModuleSymbols symbols_;
  bool trace_calls_ = false;
};

// Returns the complaint, or nothing on success; `module` is written only on success. A missing
// module_file key or one that is not a string throws inside the JSON library and is caught below,
// like a syntax error, while a string that is no GUID gets its own message.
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

// Checks in order QEMU, the variable store and the firmware, and names the first one missing. The
// error_code overloads keep a path that cannot be examined from throwing: it counts as missing.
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

// Returns null with `error` set on each refusal. The module's GUID comes from the manifest if
// there is one, and a manifest that cannot be used is an error, not a reason to fall back to
// searching the image.
std::unique_ptr<pei::WholeRunTarget> MakeOvmfTarget(const OvmfOptions &options,
                                                    std::string &error) {
  if (auto why = OvmfUnavailable(options)) {
    error = fmt::format("--target ovmf: {}", *why);
    return nullptr;
  }
  if (auto refused = GdbPortRefusal(options.gdb_port)) {
    error = *refused;
    return nullptr;
  }
  std::filesystem::path qemu;
  // The result can be dropped: OvmfUnavailable has just made the same search and would have
  // returned its complaint. This call is for the path.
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
    // Both files are required here, since the harness writes the log that Run decodes and the blob
    // names the module by its GUID.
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

// The manifest's presence alone decides, its content is not read. Otherwise three answers are
// possible, and a caller must not take an empty one for false: it means the image could not be
// read or parsed.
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
  // `any` records that the core logs its loading at all, `ours` that the latest GUID line named
  // the module. The line with the address carries no GUID, so it can be matched to a file only
  // through `ours`, which makes the order of the lines matter.
  bool any = false, ours = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos)
      end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    ++report.log_lines;
    // Matches only at the start of a line, and only the first time: later asserts leave `detail`
    // alone. The trailing carriage return of a serial-style line end is cut off.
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
      // Only the first address after the module's own GUID line is taken; a later load of the same
      // file does not replace it. Both numbers must parse, or neither field is set.
      if (ours && !report.load_address) {
        unsigned long long base = 0, entry = 0;
        if (std::sscanf(rest.c_str(), "at %llx EntryPoint=%llx", &base, &entry) == 2) {
          report.load_address = base;
          report.entry_point = entry;
        }
      }
      continue;
    }
    // A GUID's text is 36 characters long, and substr simply takes less from a shorter line, which
    // then fails to parse. Another file's GUID clears `ours`, so that file's address is not
    // mistaken for the module's.
    const auto guid = pei::ParseGuid(rest.substr(0, 36));
    ours = guid && pei::SameGuid(*guid, module);
    if (ours)
      report.dispatched = true;
  }
  // Turns "not said" into "no" only when the log mentions loading PEIMs. With no such line
  // `dispatched` stays empty, as for a build that logs nothing.
  if (any && !report.dispatched)
    report.dispatched = false;
}

// Returns nothing, with `error` set, only when the boot could not be prepared; once QEMU has been
// tried, even a failed start is a BootReport. A store that cannot take the scenario's variables
// throws Inexpressible from StoreForRun instead.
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
  // An image without the module still needs a GUID to compare the core's log with, so the module's
  // known file GUID stands in.
  const EFI_GUID module = contents.module.value_or(SECURITY_CONFIG_PEI_FILE_GUID);

  const std::vector<std::uint8_t> store =
      StoreForRun(std::move(*vars), options.real_variable_store, scenario);
  QemuScenarioRun run(options.scratch, "ovmf", options.firmware, options.timeout, std::nullopt);
  // The scenario file is read by nothing here; QEMU wants the file.
  run.WriteFiles({}, Unit1Image(scenario.flag_word, scenario.fixed_field, store));
  // Used twice: handed to the run as the text to stop at, and looked for again in the log to tell
  // that ending from the others.
  constexpr std::string_view kPeiDone = "DXE IPL Entry";
  const QemuOutcome outcome = run.Run(qemu, options.log, kPeiDone);
  const std::string log = run.DebugLog();
  ReadCoreLog(log, module, report);
  // What the logs show outranks how QEMU ended. An assert that then loops until the timeout is
  // reported as Assert, not TimedOut, and an exception dump counts even if PEI's end was logged
  // too. QEMU's own outcome decides only when the logs show none of the three.
  if (report.end == BootReport::End::Assert) {
    // ReadCoreLog set it: the core stopped there.
  } else if (auto dump = ExceptionDump(run.Serial())) {
    report.end = BootReport::End::Exception;
    report.detail = *dump;
  } else if (log.find(kPeiDone) != std::string::npos) {
    report.end = BootReport::End::PeiDone;
  } else if (outcome.kind == QemuOutcome::Kind::TimedOut) {
    report.end = BootReport::End::TimedOut;
  } else {
    report.end = BootReport::End::QemuFailed;
    const std::string qemu_said = run.QemuSaid();
    report.detail = outcome.kind == QemuOutcome::Kind::NotStarted
                        ? outcome.error
                        : fmt::format("QEMU exited with status {}{}", outcome.exit_status,
                                      qemu_said.empty() ? "" : ": " + qemu_said);
  }
  // PeiDone and TimedOut are ordinary endings here, so their logs are not kept and logs_kept stays
  // empty.
  if (report.end == BootReport::End::Exception || report.end == BootReport::End::QemuFailed ||
      report.end == BootReport::End::Assert) {
    run.KeepLogs();
    report.logs_kept = run.directory();
  }
  return report;
}

} // namespace ovmf
