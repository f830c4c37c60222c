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
#include "Targets.h"

namespace secpei {

namespace {

// The crash handler can take no arguments of ours, so the one campaign a
// process runs leaves its findings folder and seed here.
std::string findings_dir;
std::uint64_t campaign_seed = 0;

bool SaveFinding(const pei::Scenario &scenario, std::uint64_t index, const std::string &reason,
                 std::string &path_out) {
  return fuzz::SaveFinding(findings_dir, campaign_seed, index, scenario::ScenarioToJson(scenario),
                           reason, path_out);
}

void SaveCrash(const pei::Scenario &scenario, std::uint64_t index, const char *what) {
  std::string path;
  const std::string reason = fmt::format("the process died with {} in this case", what);
  SaveFinding(scenario, index, reason, path);
  fmt::print(stderr, "\nsecpei fuzz: case {}: {}; saved {}\n", index, reason, path);
}

// One set per worker: the target under test, then the host build beside an
// image target. Each worker gets engines of its own.
// With --coverage, every worker's image target hands what ran to `executed`.
fuzz::TargetSetFactory TargetsFor(const FuzzArgs &args, coverage::ExecutedAddresses &executed) {
  return [args, &executed](std::string &error) -> std::optional<fuzz::TargetSet> {
    RunArgs run;
    run.target = args.target;
    run.coverage_path = args.coverage_path;
    run.image_path = args.image_path;
    fuzz::TargetSet set;
    std::unique_ptr<pei::Target> target = MakeTarget(run, error);
    if (!target)
      return std::nullopt;
    if (!args.coverage_path.empty())
      target = std::make_unique<coverage::CollectingTarget>(std::move(target), executed);
    set.push_back({args.target, std::move(target)});
    if (args.host_too && IsImageTarget(args.target))
      set.push_back({"host", std::make_unique<host::HostTarget>()});
    return set;
  };
}

} // namespace

int FuzzCommand(const FuzzArgs &args) {
  // Another build is judged only once it reads as sound, as `run` would
  // insist before running it.
  if (!args.image_path.empty() && IsImageTarget(args.target)) {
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
  const fuzz::TargetSetFactory make_targets = TargetsFor(args, executed);
  if (!make_targets(error)) {
    fmt::print(stderr, "secpei fuzz: --target {}: {}\n", args.target, error);
    return kExitUsage;
  }
  findings_dir = args.findings_dir;
  campaign_seed = args.seed;
  fuzz::CrashGuard::Install(SaveCrash);

  fuzz::CampaignOptions options{args.iterations, args.seed, args.jobs, args.shard};
  fuzz::CampaignProgress progress;
  FuzzProgress display(progress, args.shard.Cases(args.iterations), isatty(STDERR_FILENO) != 0);

  const std::string replay_image =
      args.image_path.empty() ? std::string() : fmt::format(" --image {}", args.image_path);
  std::mutex print;
  auto on_finding = [&](const fuzz::Finding &f) {
    std::string path;
    const bool saved = SaveFinding(f.scenario, f.index, f.reason, path);
    std::lock_guard guard(print);
    display.Clear();
    if (saved)
      fmt::print("finding: case {}: {}\n  replay: secpei run {} --target {}{}\n", f.index, f.reason,
                 path, args.target, replay_image);
    else
      fmt::print("finding: case {}: {}\n  could not save {}\n", f.index, f.reason, path);
    std::fflush(stdout);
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
