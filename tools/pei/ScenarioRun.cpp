/*
 * Runs one scenario on a target and collects the report. For a per-call target it fills the
 * stores, lets the target prepare, installs the platform's PPIs and marks them dispatched, then
 * calls the entry point, runs the dispatch notifications and gathers the results. That order
 * decides which PPIs count as new to the dispatch pass. A whole-run target returns its own report,
 * to which only the unreal keys are added.
 */
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "Guid/SecurityConfigVariables.h"
#include "LittleEndian.h"
#include "ModuleProfile.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"
#include "Scenario.h"
#include "Target.h"

namespace pei {

namespace {

void FillStores(Foundation &f, const Scenario &s) {
  for (const ScenarioVariable &v : s.variables) {
    f.variables.Add({ToUtf16(v.name), v.guid, v.data, v.status});
  }
  f.flash.Place(profile::kFlagWord.address, le::Bytes<profile::kFlagWord.size>(s.flag_word));
  f.flash.Place(profile::kFixedField.address, s.fixed_field);
  for (const auto &[token, status] : s.pcd_fail)
    f.pcd.ForceFailure(token, status);
  for (const auto &[token, size] : s.pcd_size_out)
    f.pcd.ForceSizeOnFailure(token, size);
  for (const auto &[service, status] : s.service_status)
    f.ForceServiceStatus(service, status);
}

// Runs, one at a time, what the platform's own doings fired: each callback
// is matched only once the one before it has run, as in the core. A platform
// notification (descriptor 0) is the platform's to serve.
template <typename Platform>
void RunPending(Target &t, PendingCallbacks pending, Platform &&platform) {
  while (std::optional<PendingCallback> c = pending.Next()) {
    if (c->descriptor == 0)
      platform(c->notify);
    else
      t.RunCallbacks(std::span(&*c, 1));
  }
}

// Drops platform tags. The installations below use it: their walks cover the callback list, while
// the platform's announcement notification is on the dispatch list.
void RunPending(Target &t, PendingCallbacks pending) {
  RunPending(t, std::move(pending), [](Address) {});
}

void InstallPlatform(Foundation &f, const Scenario &s, Target &t) {
  auto install = [&](const EFI_GUID &guid, NullablePpi kind, Address interface) {
    PendingCallbacks fire;
    // A nulled PPI is still installed and can be located, but with interface 0. Leaving a PPI out
    // altogether is done by the conditions below.
    f.ppis.InstallPlatformPpi(*f.module_memory, guid, s.null_interfaces.count(kind) ? 0 : interface,
                              fire);
    RunPending(t, std::move(fire));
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

// Needs hash_source to be set, since it is dereferenced unchecked; RunScenario tests it before
// either call.
void InstallHashSource(Foundation &f, const Scenario &s, Target &t) {
  const HashSourceSetup &h = *s.hash_source;
  const bool null = s.null_interfaces.count(NullablePpi::HashSource) != 0;
  auto install = [&](Address interface) {
    PendingCallbacks fire;
    f.ppis.InstallPlatformPpi(*f.module_memory, HASH_SOURCE_PPI_GUID, interface, fire);
    RunPending(t, std::move(fire));
  };
  // Nulling affects the first instance only; the extra ones keep their bytes.
  install(null ? 0 : t.PlaceBytes(h.interface));
  for (const auto &extra : h.extra_instances)
    install(t.PlaceBytes(extra));
}

// The tag of the platform's dispatch notification on the announcement.
constexpr Address kAnnouncementSeen = 1;

} // namespace

Report RunScenario(const Scenario &scenario, Target &target, const RunOptions &options) {
  Foundation f(scenario.pool_bytes, scenario.register_value.value_or(0));
  f.set_trace_calls(options.trace_calls);
  FillStores(f, scenario);
  target.Prepare(f);
  // Checked here because the installations that follow dereference module_memory.
  if (f.module_memory == nullptr)
    throw std::logic_error("the target did not say what memory the module's pointers lead into");

  InstallPlatform(f, scenario, target);
  const bool late = scenario.hash_source && scenario.hash_source->install == InstallTime::After;
  if (scenario.hash_source && !late)
    InstallHashSource(f, scenario, target);
  // The platform learns that the module is done as a PEIM before it would:
  // from a dispatch notification on the announcement, registered before the
  // module ran, or from the entry point's return where nothing announced.
  f.ppis.NotifyPlatform(NotifyList::Dispatch, SECURITY_CONFIG_PUBLISHED_PPI_GUID,
                        kAnnouncementSeen);
  bool after_module_done = false;
  // Reached from two places, after the entry point and from the announcement's notification; the
  // flag lets only the first arrival install anything. For a source installed before the module,
  // or none, it does nothing.
  auto after_module = [&] {
    if (std::exchange(after_module_done, true) || !late)
      return;
    f.set_phase(Phase::Notify);
    InstallHashSource(f, scenario, target);
  };
  // Has to follow the platform's installations and NotifyPlatform and precede the entry point.
  // What exists now counts as handled, so an announcement the module installs is new and fires the
  // platform's notification.
  f.ppis.MarkDispatched();

  f.set_phase(Phase::Entry);
  Report report;
  report.status = target.CallEntry();
  // With no announcement that notification has nothing to match, so the late source goes in now,
  // ahead of ProcessDispatch, where a dispatch notification the module registered for it can still
  // match.
  if (!f.ppis.InstalledNow(*f.module_memory, SECURITY_CONFIG_PUBLISHED_PPI_GUID))
    after_module();
  // ProcessDispatchNotifyList, as the core runs it once an entry point has
  // returned.
  RunPending(target, f.ppis.ProcessDispatch(*f.module_memory), [&](Address tag) {
    // Installing from inside a pass grows the PPI list beyond the pass's bound. A later pass of
    // this same RunPending picks up the new PPIs, so dispatch notifications waiting for them still
    // fire.
    if (tag == kAnnouncementSeen)
      after_module();
  });

  // Collected only after the notifications have run, so what their callbacks did is included.
  report.writes = f.pcd.TakeCalls();
  report.tokens = f.pcd.TakeChangedTokens();
  report.announced = f.Announced();
  report.notify_registered = f.HashSourceNotifyRegistered();
  report.violations = f.TakeFaults();
  report.trace = f.TakeTrace();
  report.unreal_keys = UnrealKeys(scenario);
  // Comes last, so nothing here overwrites what the target puts into the report.
  target.Finish(report);
  return report;
}

Report RunScenario(const Scenario &scenario, WholeRunTarget &target, const RunOptions &options) {
  Report report = target.RunWhole(scenario, options);
  // Replaces whatever the target left in this field, so the keys are worked out the same way for
  // both kinds of target.
  report.unreal_keys = UnrealKeys(scenario);
  return report;
}

Report RunScenario(const Scenario &scenario, AnyTarget &target, const RunOptions &options) {
  // A target offering both interfaces is run per call.
  if (Target *per_call = target.per_call())
    return RunScenario(scenario, *per_call, options);
  if (WholeRunTarget *whole = target.whole())
    return RunScenario(scenario, *whole, options);
  throw std::logic_error("no target was made to run the scenario on");
}

} // namespace pei
