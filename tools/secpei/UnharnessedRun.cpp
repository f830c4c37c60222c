// `run --target ovmf --firmware FILE` where FILE carries no harness PEIM (a
// DEBUG build of OVMF, one's own `fv insert` result): booted for what the
// core's own log shows, and said plainly what cannot be seen.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "UnharnessedRun.h"

namespace secpei {

namespace {

// Gives the fixed word that Json() stores under "ended". The switch has no default, so a value
// outside the enumerators falls through to the last return and is reported as qemu_failed.
const char *EndName(ovmf::BootReport::End end) {
  switch (end) {
  case ovmf::BootReport::End::PeiDone:
    return "pei_done";
  case ovmf::BootReport::End::TimedOut:
    return "timeout";
  case ovmf::BootReport::End::Assert:
    return "assert";
  case ovmf::BootReport::End::Exception:
    return "exception";
  case ovmf::BootReport::End::QemuFailed:
    return "qemu_failed";
  }
  return "qemu_failed";
}

// Builds the summary for a reader one sentence at a time: what was booted, whether the module is
// in the image, what the log says of its dispatch, how the run ended, and where the logs went. It
// prints nothing itself; the caller does.
std::string Text(const RunArgs &args, const ovmf::OvmfOptions &options,
                 const ovmf::BootReport &boot) {
  const std::string module = pei::FormatGuid(SECURITY_CONFIG_PEI_FILE_GUID);
  std::string text = fmt::format(
      "{} holds no harness PEIM: booted as it is. The scenario reaches the module only through "
      "the flash (flag word, field{}); its calls, PCD writes and status cannot be seen.\n",
      options.firmware.string(),
      options.real_variable_store ? ", variables in the real store" : "");
  if (!boot.module_in_image)
    text += fmt::format("the firmware holds no file {} (the module)\n", module);
  // dispatched has three states: empty when the log cannot tell, false when it shows no load, true
  // when it shows one. The tests must keep this order, because the value may be read only once it
  // is known to be there. The address branch checks load_address alone and then reads entry_point
  // too, so a report has to set both together.
  if (!boot.dispatched)
    text += "the core's log says nothing of loading PEIMs (a RELEASE build logs nothing): "
            "whether it dispatched the module cannot be told\n";
  else if (!*boot.dispatched)
    text += fmt::format("the core did not load the module (no \"Loading PEIM {}\" in its log; "
                        "its dependency expression asks for the read-only variable and the PCD "
                        "PPIs, and a firmware without a PEI variable driver never installs the "
                        "first)\n",
                        module);
  else if (boot.load_address)
    text += fmt::format("the core loaded the module at {:#x}, entry point {:#x}\n",
                        *boot.load_address, *boot.entry_point);
  else
    text += "the core began loading the module; its log gives no load address\n";
  switch (boot.end) {
  case ovmf::BootReport::End::PeiDone:
    text += "the run ended at the end of PEI (the core's DXE IPL entry)\n";
    break;
  case ovmf::BootReport::End::TimedOut:
    // The count is in milliseconds, and dividing by a floating-point 1000.0 keeps the fraction:
    // 2500 prints as 2.5 s.
    text += fmt::format("the run ended at the timeout ({} s)\n", options.timeout.count() / 1000.0);
    break;
  case ovmf::BootReport::End::Assert:
    text += fmt::format("the run ended at a failed ASSERT of the firmware's (a DEBUG build stops "
                        "there): {}\n",
                        boot.detail);
    break;
  case ovmf::BootReport::End::Exception:
    text += fmt::format("the run ended at a CPU exception: {}\n", boot.detail);
    break;
  case ovmf::BootReport::End::QemuFailed:
    text += fmt::format("QEMU failed: {}\n", boot.detail);
    break;
  }
  text += fmt::format("the core's debug log: {} lines{}\n", boot.log_lines,
                      args.log_path.empty() ? " (--log FILE keeps it)"
                                            : fmt::format(", kept in {}", args.log_path));
  if (!boot.logs_kept.empty())
    text += fmt::format("logs kept: {}\n", boot.logs_kept.string());
  return text;
}

// Carries the same facts as Text() for programs. The ordered type keeps the keys in the order
// written here.
nlohmann::ordered_json Json(const RunArgs &args, const ovmf::BootReport &boot) {
  // An empty optional becomes null, so a reader can tell "dispatched": null (the log cannot say)
  // from false (it was not loaded).
  auto optional = [](const auto &value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  auto text = [](const std::string &value) {
    return value.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(value);
  };
  return {{"harness", false},
          {"module_in_image", boot.module_in_image},
          {"dispatched", optional(boot.dispatched)},
          {"load_address", optional(boot.load_address)},
          {"entry_point", optional(boot.entry_point)},
          {"ended", EndName(boot.end)},
          {"detail", text(boot.detail)},
          {"log_lines", boot.log_lines},
          {"log", text(args.log_path)},
          {"logs_kept", text(boot.logs_kept.string())}};
}

} // namespace

// An empty result tells the caller to go on with the ordinary target; a value is the final exit
// code, and the output has then been printed.
std::optional<int> RunWithoutHarness(const RunArgs &args, const ovmf::OvmfOptions &options,
                                     const pei::Scenario &scenario) {
  std::string error;
  // Missing pieces are the target's to report, as for any firmware.
  if (ovmf::OvmfUnavailable(options))
    return std::nullopt;
  // Only a definite true goes on. Any other answer leaves the firmware to the ordinary path.
  if (ovmf::LacksHarness(options.firmware) != true)
    return std::nullopt;
  // These options depend on the harness, so they are refused before QEMU starts. The first one
  // given ends the run: with both --gdb and --trace, only --gdb is named.
  for (const auto &[given, name] :
       {std::pair{args.gdb_port.has_value(), "--gdb (the load address comes from the harness)"},
        std::pair{args.trace, "--trace (the harness records the calls)"},
        std::pair{!args.expect_path.empty(), "--expect (there is no report to compare)"}}) {
    if (given) {
      fmt::print(stderr, "secpei: run: {} holds no harness PEIM, so a run takes no {}\n",
                 options.firmware.string(), name);
      return kExitUsage;
    }
  }
  const std::optional<ovmf::BootReport> boot = ovmf::BootWithoutHarness(options, scenario, error);
  // No report at all is a usage error with the message in `error`. A report whose end is
  // QemuFailed is still printed below and exits with kExitFault.
  if (!boot) {
    fmt::print(stderr, "secpei: {}\n", error);
    return kExitUsage;
  }
  if (args.json)
    fmt::print("{}\n", Json(args, *boot).dump(2));
  else
    fmt::print("{}", Text(args, options, *boot));
  // Only a dispatch the core's log shows counts: anything less is no run of
  // the module that could be called sound.
  const bool seen = boot->dispatched == true && (boot->end == ovmf::BootReport::End::PeiDone ||
                                                 boot->end == ovmf::BootReport::End::TimedOut);
  // Two examples: a logged dispatch that ends in TimedOut gives kExitOk, while PeiDone with an
  // empty dispatched, as from a firmware that logs nothing, gives kExitFault.
  return seen ? kExitOk : kExitFault;
}

} // namespace secpei
