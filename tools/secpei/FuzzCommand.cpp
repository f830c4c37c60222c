// secpei fuzz: generated scenarios on the chosen target (and, for an image
// target, on the host build beside it), each judged against the oracle.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "Campaign.h"
#include "Commands.h"
#include "CrashGuard.h"
#include "FuzzProgress.h"
#include "HostTarget.h"
#include "ScenarioWriter.h"

namespace secpei {

namespace {

// The crash handler can take no arguments of ours, so the one campaign a
// process runs leaves its findings folder and seed here.
std::string findings_dir;
std::uint64_t campaign_seed = 0;

std::filesystem::path FindingPath(std::uint64_t index) {
  return std::filesystem::path(findings_dir) /
         fmt::format("seed{}-case{}.json", campaign_seed, index);
}

bool SaveFinding(const pei::Scenario &scenario, std::uint64_t index, const std::string &reason,
                 std::string &path_out) {
  std::error_code error;
  std::filesystem::create_directories(findings_dir, error);
  const std::filesystem::path path = FindingPath(index);
  path_out = path.string();
  std::ofstream json(path);
  json << fuzz::ScenarioToJson(scenario);
  std::ofstream why(std::filesystem::path(path).replace_extension(".txt"));
  why << reason << "\n";
  return !error && json.good() && why.good();
}

void SaveCrash(const pei::Scenario &scenario, std::uint64_t index, const char *what) {
  std::string path;
  const std::string reason = fmt::format("host: process died with {}", what);
  SaveFinding(scenario, index, reason, path);
  fmt::print(stderr, "\nsecpei fuzz: case {}: {}; saved {}\n", index, reason, path);
}

std::optional<fuzz::TargetSet> HostTargets(std::string &) {
  fuzz::TargetSet set;
  set.push_back({"host", std::make_unique<host::HostTarget>()});
  return set;
}

} // namespace

int FuzzCommand(const FuzzArgs &args) {
  if (args.target != "host") {
    fmt::print(stderr,
               "secpei fuzz: --target {}: no such target in this build yet; use --target host\n",
               args.target);
    return kExitUsage;
  }
  findings_dir = args.findings_dir;
  campaign_seed = args.seed;
  fuzz::CrashGuard::Install(SaveCrash);

  fuzz::CampaignOptions options{args.iterations, args.seed, args.jobs};
  fuzz::CampaignProgress progress;
  FuzzProgress display(progress, args.iterations, isatty(STDERR_FILENO) != 0);

  std::mutex print;
  auto on_finding = [&](const fuzz::Finding &f) {
    std::string path;
    const bool saved = SaveFinding(f.scenario, f.index, f.reason, path);
    std::lock_guard guard(print);
    display.Clear();
    fmt::print("finding: case {}: {}\n  {} {}\n", f.index, f.reason,
               saved ? "replay: secpei run" : "could not save", path);
    std::fflush(stdout);
  };
  fuzz::CampaignResult result = [&] {
    std::jthread ticker([&](std::stop_token stop) { display.Run(stop); });
    return fuzz::RunCampaign(options, HostTargets, progress, on_finding);
  }();
  display.Final(args.target, args.seed);

  if (result.error) {
    fmt::print(stderr, "secpei fuzz: {}\n", *result.error);
    return kExitUsage;
  }
  return result.findings.empty() ? kExitOk : kExitFault;
}

} // namespace secpei
