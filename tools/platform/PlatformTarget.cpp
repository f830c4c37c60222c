#include "PlatformTarget.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "FlashUnit1.h"
#include "Guid.h"
#include "HarnessLogDecode.h"
#include "Hex.h"
#include "KnownGuids.h"
#include "ModuleSymbols.h"
#include "OvmfTarget.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "QemuRun.h"
#include "QemuScenarioRun.h"
#include "ScenarioBlob.h"
#include "ScenarioBlobFormat.h"
#include "VariableStoreImage.h"

namespace platform {

namespace {

// What the module takes from the core's pool: a hash context of 112 bytes
// for each publication of the digest, at most one per hash-source instance
// (a late source's notification runs once per instance). The real core's
// heap holds far more, so a scenario pool at least this large behaves as
// the real heap does, and a smaller one cannot be had.
constexpr std::uint64_t kHashContextBytes = 112;

std::uint64_t ModulePoolBytes(const pei::Scenario &s) {
  return kHashContextBytes * (1 + (s.hash_source ? s.hash_source->extra_instances.size() : 0));
}
// The module's link address: where the core runs it in place.
constexpr std::uint64_t kImageBase = 0xFFFB75C0;

// What platform.json says (scripts/platform-build.sh writes it).
struct Manifest {
  EFI_GUID module_file{};
  std::filesystem::path code, vars, pei_core_debug, pcd_peim_debug, scenario_peim_debug;
  std::uint32_t pei_core_base = 0;
};

std::optional<std::string> ReadManifest(const std::filesystem::path &dir, Manifest &m) {
  const std::filesystem::path path = dir / "platform.json";
  try {
    const nlohmann::json j = nlohmann::json::parse(ovmf::ReadText(path));
    auto guid = pei::ParseGuid(j.at("module_file").get<std::string>());
    if (!guid)
      return fmt::format("{}: module_file is no GUID", path.string());
    m.module_file = *guid;
    m.code = j.at("code").get<std::string>();
    m.vars = j.at("vars").get<std::string>();
    m.pei_core_debug = j.at("pei_core_debug").get<std::string>();
    m.pcd_peim_debug = j.at("pcd_peim_debug").get<std::string>();
    m.scenario_peim_debug = j.at("scenario_peim_debug").get<std::string>();
    m.pei_core_base = j.at("pei_core_base").get<std::uint32_t>();
    return std::nullopt;
  } catch (const std::exception &e) {
    return fmt::format("{}: unreadable platform manifest ({})", path.string(), e.what());
  }
}

// A term of the module's dependency expression as its description's
// [Depex] names it.
std::string DepexTermName(const EFI_GUID &guid) {
  if (pei::SameGuid(guid, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID))
    return "gEfiPeiReadOnlyVariable2PpiGuid";
  if (pei::SameGuid(guid, PCD_PPI_GUID))
    return "gPcdPpiGuid";
  const auto name = pei::GuidName(guid);
  return name ? std::string(*name) : pei::FormatGuid(guid);
}

// "scp: depex-unmet guid=<hex>" lines: the terms of the module's own
// dependency expression the core did not find, by name where known.
std::vector<std::string> UnmetDependencies(std::string_view log) {
  constexpr std::string_view kLine = "scp: depex-unmet guid=";
  std::vector<std::string> terms;
  for (std::size_t at = log.find(kLine); at != std::string_view::npos;
       at = log.find(kLine, at + 1)) {
    const std::string_view hex = log.substr(at + kLine.size(), 32);
    std::uint8_t bytes[16] = {};
    bool ok = hex.size() == 32;
    for (std::size_t i = 0; ok && i < 16; ++i) {
      const int high = pei::HexDigitValue(hex[2 * i]);
      const int low = pei::HexDigitValue(hex[2 * i + 1]);
      ok = high >= 0 && low >= 0;
      bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (!ok)
      continue;
    const EFI_GUID guid = pei::GuidFromBytes(std::span<const std::uint8_t, 16>(bytes, 16));
    terms.push_back(DepexTermName(guid));
  }
  return terms;
}

// Where the core's log says it last loaded a PEIM ("Loading PEIM at 0x...
// EntryPoint=0x... Name.efi"): a PEIM that registered for shadowing is
// loaded a second time, in memory, and runs from there.
std::optional<std::uint32_t> LastLoadOf(std::string_view log, std::string_view efi_name) {
  constexpr std::string_view kLine = "Loading PEIM at 0x";
  std::optional<std::uint32_t> base;
  for (std::size_t at = log.find(kLine); at != std::string_view::npos;
       at = log.find(kLine, at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string_view line = log.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.find(efi_name) == std::string_view::npos)
      continue;
    base = static_cast<std::uint32_t>(
        std::strtoull(std::string(line.substr(kLine.size(), 16)).c_str(), nullptr, 16));
  }
  return base;
}

class PlatformTarget final : public pei::WholeRunTarget {
public:
  PlatformTarget(PlatformOptions options, std::filesystem::path qemu, Manifest manifest,
                 std::vector<std::uint8_t> vars)
      : options_(std::move(options)), qemu_(std::move(qemu)), manifest_(std::move(manifest)),
        vars_(std::move(vars)), symbols_(options_.image, options_.source_root) {}

  pei::Report RunWhole(const pei::Scenario &scenario, const pei::RunOptions &options) override {
    trace_calls_ = options.trace_calls;
    if (auto why = PlatformCannotExpress(scenario))
      throw ovmf::Inexpressible(fmt::format("--target platform: {}", *why));
    if (!options_.gdb_port)
      return Run(scenario, std::nullopt, options_.timeout).first;
    // The same firmware loads every PEIM at the same place on every boot: a
    // first run's log tells gdb where the shadowed ones run.
    auto [first, log] = Run(scenario, std::nullopt, std::chrono::seconds(20));
    if (!first.violations.empty())
      return first;
    fmt::print(stderr,
               "secpei: QEMU is halted with its gdb stub on 127.0.0.1:{}; the core runs the "
               "module in place at {:#010x}. In another shell:\n  {}\n",
               *options_.gdb_port, kImageBase, GdbCommands(*options_.gdb_port, log));
    std::fflush(stderr);
    return Run(scenario, options_.gdb_port, options_.timeout).first;
  }

private:
  // The module's debug copy where it executes (its own link addresses); the
  // core's where it runs in the PEI volume; the PCD PEIM's and the scenario
  // PEIM's (which calls the module's entry point) where the core's log says
  // it last loaded them. An EDK II .debug file is linked at 0 with the
  // image's own offsets, so each goes at its image's base.
  std::string GdbCommands(unsigned port, std::string_view log) const {
    std::string commands = fmt::format(
        "gdb-multiarch -q -nx -ex 'set architecture i386' -ex 'target remote 127.0.0.1:{}' "
        "-ex 'add-symbol-file {}' -ex 'add-symbol-file {} -o {:#x}'",
        port, options_.debug_symbols.string(), manifest_.pei_core_debug.string(),
        manifest_.pei_core_base);
    for (const auto &[debug, efi] : {std::pair{manifest_.pcd_peim_debug, "PcdPeim.efi"},
                                     std::pair{manifest_.scenario_peim_debug, "ScenarioPei.efi"}}) {
      if (auto base = LastLoadOf(log, efi))
        commands += fmt::format(" -ex 'add-symbol-file {} -o {:#x}'", debug.string(), *base);
    }
    return commands + " -ex 'break SecurityConfigPeiEntry' -ex continue";
  }

  std::pair<pei::Report, std::string> Run(const pei::Scenario &scenario,
                                          std::optional<unsigned> gdb_port,
                                          std::chrono::milliseconds timeout) {
    ovmf::StoreImage store = ovmf::WriteVariableStore(vars_, scenario.variables);
    if (!store.vars)
      throw ovmf::Inexpressible(fmt::format("--target platform: variables: {}", store.error));
    const std::vector<std::uint8_t> blob =
        ovmf::ScenarioBlob(scenario, manifest_.module_file, /*real_variable_store=*/true);
    if (blob.size() > SCENARIO_BLOB_MAX_BYTES)
      throw ovmf::Inexpressible(fmt::format(
          "--target platform: the scenario's interfaces take {} bytes, more than the scenario "
          "PEIM reads ({})",
          blob.size(), SCENARIO_BLOB_MAX_BYTES));
    ovmf::QemuScenarioRun qemu_run(options_.scratch, "platform", manifest_.code, timeout, gdb_port);
    qemu_run.WriteFiles(blob,
                        ovmf::Unit1Image(scenario.flag_word, scenario.fixed_field, *store.vars));
    const ovmf::QemuOutcome outcome = qemu_run.Run(qemu_, options_.log);
    const std::string log = qemu_run.DebugLog();
    ovmf::HarnessRun run = ovmf::DecodeHarnessLog(log, symbols_.DecodeOptions(trace_calls_));
    std::vector<std::string> failures = qemu_run.Failures(outcome, "the scenario PEIM");
    if (!run.ended) {
      failures.push_back("the scenario PEIM's end marker is missing");
    } else if (!run.dispatched) {
      const std::vector<std::string> unmet = UnmetDependencies(log);
      const std::string why =
          unmet.empty() ? std::string("the core did not dispatch the module")
                        : fmt::format("the core did not dispatch the module: the term{} {} of its "
                                      "dependency expression {} not met (not installed)",
                                      unmet.size() == 1 ? "" : "s", fmt::join(unmet, " and "),
                                      unmet.size() == 1 ? "is" : "are");
      // No entry point ran, so none returned.
      const pei::DidNotReturn missing{"entry point", "not dispatched", why, std::nullopt};
      if (trace_calls_)
        run.report.trace.push_back(pei::DidNotReturnEvent{pei::Phase::Entry, missing});
      run.report.did_not_return.push_back(missing);
      failures.push_back(why);
    }
    if (run.report.metrics && run.load_base)
      run.report.metrics->relocated = *run.load_base != kImageBase;
    if (!failures.empty() || !run.report.violations.empty())
      failures.push_back(qemu_run.KeepLogs());
    for (std::string &f : failures)
      run.report.violations.push_back(std::move(f));
    return {std::move(run.report), log};
  }

  PlatformOptions options_;
  std::filesystem::path qemu_;
  Manifest manifest_;
  std::vector<std::uint8_t> vars_;
  ovmf::ModuleSymbols symbols_;
  bool trace_calls_ = false;
};

} // namespace

std::optional<std::string> PlatformCannotExpress(const pei::Scenario &s) {
  if (!s.service_status.empty())
    return fmt::format("service_status.{}: the real core forces no status",
                       pei::Info(s.service_status.begin()->first).name);
  if (!s.pcd_fail.empty())
    return fmt::format("pcd_fail.{}: the real PCD service forces no status",
                       s.pcd_fail.begin()->first);
  if (!s.pcd_size_out.empty())
    return fmt::format("pcd_size_out.{}: the real PCD service writes back no size of a "
                       "scenario's",
                       s.pcd_size_out.begin()->first);
  if (s.null_interfaces.count(pei::NullablePpi::Variable))
    return "null_interfaces: variable: the real variable PEIM installs its service with one";
  if (s.null_interfaces.count(pei::NullablePpi::Pcd))
    return "null_interfaces: pcd: the real PCD PEIM installs its service with one";
  if (s.pool_bytes < ModulePoolBytes(s))
    return fmt::format("pool_bytes: {} bytes is less than the module may take ({}), and the real "
                       "core's heap holds far more",
                       s.pool_bytes, ModulePoolBytes(s));
  if (auto why = ovmf::RealStoreCannotExpress(s))
    return why;
  return std::nullopt;
}

pei::Scenario ExpressibleCase(pei::Scenario s) {
  s.service_status.clear();
  s.pcd_fail.clear();
  s.pcd_size_out.clear();
  s.null_interfaces.erase(pei::NullablePpi::Variable);
  s.null_interfaces.erase(pei::NullablePpi::Pcd);
  s.pool_bytes = std::max(s.pool_bytes, ModulePoolBytes(s));
  s.variable_service = true;
  s.pcd_service = true;
  // One record per name in a real store, none without a name.
  std::set<std::pair<std::u16string, std::string>> seen;
  std::vector<pei::ScenarioVariable> kept;
  for (pei::ScenarioVariable &v : s.variables) {
    v.status.reset();
    if (!v.name.empty() && seen.insert({pei::ToUtf16(v.name), pei::FormatGuid(v.guid)}).second)
      kept.push_back(std::move(v));
  }
  s.variables = std::move(kept);
  return s;
}

std::optional<std::string> PlatformUnavailable(const PlatformOptions &options) {
  std::filesystem::path qemu;
  if (auto why = ovmf::FindQemu(qemu))
    return why;
  std::error_code error;
  if (!std::filesystem::is_regular_file(options.dir / "platform.json", error))
    return fmt::format("the platform is not built ({} is missing): it needs the EDK II source "
                       "(../shared/edk2/, or EDK2_SOURCE=DIR|TARBALL at configure time) and "
                       "`make platform`",
                       (options.dir / "platform.json").string());
  return std::nullopt;
}

std::unique_ptr<pei::WholeRunTarget> MakePlatformTarget(const PlatformOptions &options,
                                                        std::string &error) {
  if (auto why = PlatformUnavailable(options)) {
    error = fmt::format("--target platform: {}", *why);
    return nullptr;
  }
  if (auto refused = ovmf::GdbPortRefusal(options.gdb_port)) {
    error = *refused;
    return nullptr;
  }
  std::filesystem::path qemu;
  ovmf::FindQemu(qemu);
  Manifest manifest;
  if (auto why = ReadManifest(options.dir, manifest)) {
    error = fmt::format("--target platform: {}", *why);
    return nullptr;
  }
  auto code = ovmf::ReadFile(manifest.code);
  if (!code || code->size() != ovmf::kCodeBytes) {
    error = fmt::format("--target platform: {} is not a {:#x}-byte code image",
                        manifest.code.string(), ovmf::kCodeBytes);
    return nullptr;
  }
  auto vars = ovmf::ReadFile(manifest.vars);
  if (!vars || vars->size() != ovmf::kVarsBytes) {
    error = fmt::format("--target platform: {} is not a {:#x}-byte variable store",
                        manifest.vars.string(), ovmf::kVarsBytes);
    return nullptr;
  }
  return std::make_unique<PlatformTarget>(options, qemu, std::move(manifest), std::move(*vars));
}

} // namespace platform
