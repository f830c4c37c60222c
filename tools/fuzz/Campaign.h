// A fuzzing campaign: cases 0 .. N-1 of a seed (or one shard of them) spread
// over worker threads, each worker with targets of its own that it reuses
// from case to case.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Scenario.h"
#include "Shard.h"
#include "Target.h"

namespace fuzz {

struct NamedTarget {
  std::string name;
  pei::AnyTarget target;
};
using TargetSet = std::vector<NamedTarget>;

// Called once in each worker thread. Nothing, with `error` set, when the
// targets cannot be made.
using TargetSetFactory = std::function<std::optional<TargetSet>(std::string &error)>;

// Runs the scenario on every target (the first is the one under test) and
// judges the outcome; the reason line of a failed case, or nothing.
std::optional<std::string> RunCase(const pei::Scenario &scenario, TargetSet &targets);

struct CampaignOptions {
  std::uint64_t iterations = 0;
  std::uint64_t seed = 1;
  unsigned jobs = 1;
  Shard shard; // the whole campaign by default
  // Turns each generated case into one the target can take (a target that
  // refuses some keys judges the rest of the case); none: as generated.
  std::function<pei::Scenario(pei::Scenario)> project;
};

struct Finding {
  std::uint64_t index;
  pei::Scenario scenario;
  std::string reason;
};

struct CampaignProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> findings{0};
};

struct CampaignResult {
  std::vector<Finding> findings; // by case index
  std::optional<std::string> error;
  // A run stopped from outside (pei::Interrupted): why. The campaign ended
  // there, and the case in flight counts as no finding.
  std::optional<std::string> interrupted;
  // `on_finding` asked the campaign to stop.
  bool stopped = false;
};

// `on_finding` runs as each finding turns up, one at a time; false stops
// the campaign (the finding could not be kept, say). The case of each
// finding it was handed is in `findings`.
CampaignResult RunCampaign(const CampaignOptions &options, const TargetSetFactory &make_targets,
                           CampaignProgress &progress,
                           const std::function<bool(const Finding &)> &on_finding = {});

} // namespace fuzz
