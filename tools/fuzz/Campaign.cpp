/*
 * Runs generated scenarios against sets of targets on several threads and collects the cases that
 * fail. Each worker makes its own targets, then draws numbers from a shared counter; the shard
 * turns a number into the case index that the scenario is generated from. RunCase gives a reason
 * for a failed case and nothing for a good one. Findings and errors gather in one result under a
 * lock, and a stop flag keeps workers from starting further cases.
 */
#include "Campaign.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "CrashGuard.h"
#include "Judge.h"
#include "Oracle.h"
#include "ScenarioGenerator.h"

namespace fuzz {

std::optional<std::string> RunCase(const pei::Scenario &scenario, TargetSet &targets) {
  std::vector<Observation> observed;
  observed.reserve(targets.size());
  for (NamedTarget &t : targets) {
    try {
      observed.push_back({t.name, pei::RunScenario(scenario, t.target)});
    } catch (const pei::Interrupted &) {
      throw; // not the scenario's doing: the campaign stops
    } catch (const std::exception &e) {
      // A target must answer every scenario; throwing is a fault of its own.
      return t.name + ": run threw: " + e.what();
    }
  }
  return Judge(Expect(scenario), observed);
}

CampaignResult RunCampaign(const CampaignOptions &options, const TargetSetFactory &make_targets,
                           CampaignProgress &progress,
                           const std::function<bool(const Finding &)> &on_finding) {
  const ScenarioGenerator generator(options.seed);
  const std::uint64_t cases = options.shard.Cases(options.iterations);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  CampaignResult result;

  auto worker = [&] {
    std::string error;
    std::optional<TargetSet> targets = make_targets(error);
    if (!targets) {
      std::lock_guard guard(lock);
      if (!result.error)
        result.error = error;
      stop = true; // the others stop too
      return;
    }
    CrashGuard::Thread crash_stack;
    // With 3 cases and 2 workers, 0, 1 and 2 are handed out once each; 3 and 4 end the loops.
    for (std::uint64_t n = next++; n < cases && !stop; n = next++) {
      const std::uint64_t i = options.shard.CaseIndex(n);
      const pei::Scenario scenario =
          options.project ? options.project(generator.Case(i)) : generator.Case(i);
      std::optional<std::string> reason;
      try {
        CrashGuard::Watch watch(scenario, i);
        reason = RunCase(scenario, *targets);
      } catch (const pei::Interrupted &e) {
        std::lock_guard guard(lock);
        if (!result.interrupted)
          result.interrupted = e.what();
        stop = true;
        return;
      }
      if (reason) {
        std::lock_guard guard(lock);
        if (stop)
          return; // a finding after the campaign was stopped is not reported
        Finding &f = result.findings.emplace_back(Finding{i, scenario, std::move(*reason)});
        ++progress.findings;
        // Called with the lock held: calls never overlap, and no other worker can grow the vector
        // and leave `f` dangling.
        if (on_finding && !on_finding(f)) {
          result.stopped = true;
          stop = true;
        }
      }
      ++progress.done;
    }
  };

  std::vector<std::jthread> workers;
  // The calling thread is a worker too: 4 jobs start 3 threads, 0 or 1 none.
  for (unsigned j = 1; j < std::max(1u, options.jobs); ++j)
    workers.emplace_back(worker);
  worker();
  workers.clear(); // joins

  // Findings were appended as workers finished; the join above makes reading them without the lock
  // sound.
  std::sort(result.findings.begin(), result.findings.end(),
            [](const Finding &a, const Finding &b) { return a.index < b.index; });
  return result;
}

} // namespace fuzz
