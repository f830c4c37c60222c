#include "Guid/SecurityConfigVariables.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Scenario.h"
#include "SecurityConfigTokens.h"
#include "Target.h"

namespace pei {

namespace {

void FillStores(Foundation &f, const Scenario &s) {
  for (const ScenarioVariable &v : s.variables) {
    f.variables.Add({ToUtf16(v.name), v.guid, v.data, v.status});
  }
  const std::uint8_t flag[2] = {static_cast<std::uint8_t>(s.flag_word),
                                static_cast<std::uint8_t>(s.flag_word >> 8)};
  f.flash.Place(FLAG_WORD_ADDRESS, flag);
  f.flash.Place(FIXED_FIELD_ADDRESS, s.fixed_field);
  for (const auto &[token, status] : s.pcd_fail)
    f.pcd.ForceFailure(token, status);
  for (const auto &[token, size] : s.pcd_size_out)
    f.pcd.ForceSizeOnFailure(token, size);
  for (const auto &[service, status] : s.service_status)
    f.ForceServiceStatus(service, status);
}

void InstallPlatform(Foundation &f, const Scenario &s, Target &t,
                     std::vector<PendingCallback> &fire) {
  auto install = [&](const EFI_GUID &guid, NullablePpi kind, Address interface) {
    f.ppis.InstallPlatformPpi(guid, s.null_interfaces.count(kind) ? 0 : interface, 0, fire);
  };
  if (s.variable_service) {
    install(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, NullablePpi::Variable,
            t.PlatformInterface(PlatformPpi::Variable));
  }
  if (s.pcd_service)
    install(PCD_PPI_GUID, NullablePpi::Pcd, t.PlatformInterface(PlatformPpi::Pcd));
  if (s.register_value) {
    install(REGISTER_READ_PPI_GUID, NullablePpi::Register,
            t.PlatformInterface(PlatformPpi::Register));
  }
}

void InstallHashSource(Foundation &f, const Scenario &s, Target &t,
                       std::vector<PendingCallback> &fire) {
  const HashSourceSetup &h = *s.hash_source;
  const bool null = s.null_interfaces.count(NullablePpi::HashSource) != 0;
  f.ppis.InstallPlatformPpi(HASH_SOURCE_PPI_GUID, null ? 0 : t.PlaceBytes(h.interface), 0, fire);
  for (const auto &extra : h.extra_instances) {
    f.ppis.InstallPlatformPpi(HASH_SOURCE_PPI_GUID, t.PlaceBytes(extra), 0, fire);
  }
}

} // namespace

Report RunScenario(const Scenario &scenario, Target &target, const RunOptions &options) {
  if (std::optional<Report> whole = target.RunWhole(scenario, options))
    return std::move(*whole);
  Foundation f(scenario.pool_bytes, scenario.register_value.value_or(0));
  f.set_trace_calls(options.trace_calls);
  FillStores(f, scenario);
  target.Prepare(f);

  std::vector<PendingCallback> none;
  InstallPlatform(f, scenario, target, none);
  const bool late = scenario.hash_source && scenario.hash_source->install == InstallTime::After;
  if (scenario.hash_source && !late)
    InstallHashSource(f, scenario, target, none);

  f.set_phase(Phase::Entry);
  Report report;
  const std::size_t ppis_before = f.ppis.installed().size();
  const std::size_t notifications_before = f.ppis.notifications().size();
  report.status = target.CallEntry();

  // As the real core does once an entry point has returned: dispatch-type
  // notifications the module registered, on PPIs that were there before it
  // ran; the platform's late installation; then every dispatch-type
  // notification on what was installed since, round by round, as callbacks
  // may install more.
  std::vector<PendingCallback> fire;
  f.ppis.CollectDispatch(notifications_before, f.ppis.notifications().size(), 0, ppis_before, fire);
  target.RunCallbacks(fire);
  const std::size_t entry_end = f.ppis.installed().size();

  if (late) {
    f.set_phase(Phase::Notify);
    fire.clear();
    InstallHashSource(f, scenario, target, fire);
    target.RunCallbacks(fire);
  }

  for (std::size_t from = ppis_before, to = entry_end;; from = to) {
    if (from == to)
      to = f.ppis.installed().size();
    if (from == to)
      break;
    fire.clear();
    f.ppis.CollectDispatch(0, f.ppis.notifications().size(), from, to, fire);
    target.RunCallbacks(fire);
  }

  report.writes = f.pcd.TakeCalls();
  report.tokens = f.pcd.TakeChangedTokens();
  report.announced = f.Announced();
  report.notify_registered = f.HashSourceNotifyRegistered();
  report.violations = f.TakeFaults();
  report.calls = f.TakeCalls();
  target.Finish(report);
  return report;
}

} // namespace pei
