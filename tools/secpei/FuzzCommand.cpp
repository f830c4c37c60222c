// secpei fuzz: generated scenarios on the chosen target (and, for an image
// target, on the host build beside it), each judged against the oracle.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "Campaign.h"
#include "CollectingTarget.h"
#include "Commands.h"
#include "CrashGuard.h"
#include "FindingFiles.h"
#include "FuzzProgress.h"
#include "HostTarget.h"
#include "ImageChecks.h"
#include "ScenarioJson.h"
#include "TargetRegistry.h"

namespace secpei {

namespace {

// The crash handler can take no arguments of ours, so the one campaign a
// process runs leaves its findings folder and seed here.
std::string findings_dir;
std::uint64_t campaign_seed = 0;

bool SaveFinding(const pei::Scenario &scenario, std::uint64_t index, const std::string &reason,
                 std::string &path_out, std::string &error) {
  return fuzz::SaveFinding(findings_dir, campaign_seed, index, scenario::ScenarioToJson(scenario),
                           reason, path_out, error);
}

void SaveCrash(const pei::Scenario &scenario, std::uint64_t index, const char *what) {
  std::string path, error;
  const std::string reason = fmt::format("the process died with {} in this case", what);
  if (SaveFinding(scenario, index, reason, path, error))
    fmt::print(stderr, "\nsecpei fuzz: case {}: {}; saved {}\n", index, reason, path);
  else
    fmt::print(stderr, "\nsecpei fuzz: case {}: {}; could not save it: {}\n", index, reason, error);
}

bool RunsImage(const TargetRegistry &targets, const std::string &name) {
  const TargetRow *row = targets.Find(name);
  return row != nullptr && row->runs_image;
}

// A saved finding judged again, on the targets a campaign with these
// options uses: exit 1 with its reason while it stands, 0 once it passes.
int Replay(const FuzzArgs &args, const fuzz::TargetSetFactory &make_targets) {
  const scenario::ParsedScenario parsed = scenario::LoadScenarioFile(args.replay);
  if (!parsed.scenario) {
    fmt::print(stderr, "secpei fuzz: --replay {}\n", parsed.error);
    return kExitUsage;
  }
  std::string error;
  std::optional<fuzz::TargetSet> targets = make_targets(error);
  if (!targets) {
    fmt::print(stderr, "secpei fuzz: --target {}: {}\n", args.target, error);
    return kExitUsage;
  }
  std::vector<std::string> names;
  for (const fuzz::NamedTarget &t : *targets)
    names.push_back(t.name);
  try {
    if (auto reason = fuzz::RunCase(*parsed.scenario, *targets)) {
      fmt::print("finding: {}: {}\n", args.replay, *reason);
      return kExitFault;
    }
  } catch (const pei::Interrupted &e) {
    fmt::print(stderr, "secpei fuzz: interrupted: {}\n", e.what());
    return kExitInterrupted;
  }
  fmt::print("passes: {} on {} agrees with the oracle\n", args.replay, fmt::join(names, " and "));
  return kExitOk;
}

// One set per worker: the target under test, then the host build beside an
// image target. Each worker gets engines of its own.
// With --coverage, every worker's image target hands what ran to `executed`.
// Only a per-call target hands over what ran; the rows of the others refuse
// --coverage.
fuzz::TargetSetFactory TargetsFor(const FuzzArgs &args, const TargetRegistry &targets,
                                  coverage::ExecutedAddresses &executed) {
  return [args, &targets, &executed](std::string &error) -> std::optional<fuzz::TargetSet> {
    RunArgs run;
    run.target = args.target;
    run.coverage_path = args.coverage_path;
    run.image_path = args.image_path;
    fuzz::TargetSet set;
    pei::AnyTarget target = targets.Make(run, error);
    if (!target)
      return std::nullopt;
    if (!args.coverage_path.empty() && target.per_call() != nullptr)
      target = std::make_unique<coverage::CollectingTarget>(target.TakePerCall(), executed);
    set.push_back({args.target, std::move(target)});
    if (args.host_too && RunsImage(targets, args.target))
      set.push_back({"host", std::make_unique<host::HostTarget>()});
    return set;
  };
}

} // namespace

int FuzzCommand(const FuzzArgs &args, const TargetRegistry &targets) {
  // Another build is judged only once it reads as sound, as `run` would
  // insist before running it.
  if (!args.image_path.empty() && RunsImage(targets, args.target)) {
    RunArgs run;
    run.image_path = args.image_path;
    if (auto refusal = RefuseImage(run)) {
      fmt::print(stderr, "secpei fuzz: --image {}\n", *refusal);
      return kExitUsage;
    }
  }
  // Made once up front, so that a target this build lacks (or an image that
  // will not load) is a usage error before any case runs.
  std::string error;
  coverage::ExecutedAddresses executed;
  const fuzz::TargetSetFactory make_targets = TargetsFor(args, targets, executed);
  if (!make_targets(error)) {
    fmt::print(stderr, "secpei fuzz: --target {}: {}\n", args.target, error);
    return kExitUsage;
  }
  if (!args.replay.empty())
    return Replay(args, make_targets);
  findings_dir = args.findings_dir;
  campaign_seed = args.seed;
  fuzz::CrashGuard::Install(SaveCrash);

  fuzz::CampaignOptions options{args.iterations, args.seed, args.jobs, args.shard};
  // A target that takes only what it can express (a real platform) has
  // each case projected; the case saved with a finding is the one that ran.
  if (const TargetRow *row = targets.Find(args.target))
    options.project = row->fuzz_case;
  fuzz::CampaignProgress progress;
  FuzzProgress display(progress, args.shard.Cases(args.iterations), isatty(STDERR_FILENO) != 0);

  // The replay command judges the finding's scenario on the same targets
  // as the campaign did, so it fails as long as the finding stands.
  const std::string replay_options =
      fmt::format("--target {}{}{}", args.target,
                  args.host_too || !RunsImage(targets, args.target) ? "" : " --no-host",
                  args.image_path.empty() ? std::string() : " --image " + args.image_path);
  std::mutex print;
  std::optional<std::string> save_failed;
  bool output_failed = false;
  auto on_finding = [&](const fuzz::Finding &f) {
    std::string path, why;
    const bool saved = SaveFinding(f.scenario, f.index, f.reason, path, why);
    std::lock_guard guard(print);
    display.Clear();
    if (!saved) {
      save_failed = fmt::format("case {}: {}; the finding could not be saved ({}), so the "
                                "campaign stopped",
                                f.index, f.reason, why);
      return false;
    }
    // A finding printed nowhere is not reported: the campaign stops, and
    // main says the output failed. (fmt throws where a long line fails to
    // go out; this runs on a worker thread, where nothing may escape.)
    bool printed = true;
    try {
      fmt::print("finding: case {}: {}\n  replay: secpei fuzz --replay {} {}\n", f.index, f.reason,
                 path, replay_options);
    } catch (const std::exception &) {
      printed = false;
    }
    if (!printed || std::fflush(stdout) != 0 || OutputFailed()) {
      output_failed = true;
      return false;
    }
    return true;
  };
  fuzz::CampaignResult result = [&] {
    std::jthread ticker([&](std::stop_token stop) { display.Run(stop); });
    return fuzz::RunCampaign(options, make_targets, progress, on_finding);
  }();
  display.Final(args.target, args.seed,
                args.shard.count > 1
                    ? fmt::format(", shard {}/{}", args.shard.index + 1, args.shard.count)
                    : std::string());

  if (result.error) {
    fmt::print(stderr, "secpei fuzz: {}\n", *result.error);
    return kExitUsage;
  }
  if (result.interrupted) {
    fmt::print(stderr, "secpei fuzz: interrupted: {}; nothing saved for the cases then running\n",
               *result.interrupted);
    return kExitInterrupted;
  }
  if (save_failed) {
    fmt::print(stderr, "secpei fuzz: {}\n", *save_failed);
    return kExitUsage;
  }
  if (output_failed)
    return kExitUsage;
  if (!args.coverage_path.empty()) {
    const std::string image = args.image_path.empty() ? DefaultImagePath() : args.image_path;
    if (auto why = coverage::WriteImageCoverage(image, SourceRoot(), executed.Take(),
                                                args.coverage_path)) {
      fmt::print(stderr, "secpei fuzz: --coverage: {}\n", *why);
      return kExitUsage;
    }
  }
  return result.findings.empty() ? kExitOk : kExitFault;
}

} // namespace secpei
