// How far a campaign has got: a bar redrawn in place on a terminal, a
// plain line every few seconds otherwise (logs, CI), and a last summary.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "Campaign.h"

namespace secpei {

class FuzzProgress {
public:
  FuzzProgress(const fuzz::CampaignProgress &progress, std::uint64_t total, bool terminal)
      : progress_(progress), total_(total), terminal_(terminal),
        start_(std::chrono::steady_clock::now()) {}

  // Redraws until asked to stop.
  void Run(std::stop_token stop);
  // Takes the bar off the line so that other output starts clean.
  void Clear();
  // `shard`: what follows the seed on the line (", shard K/N"), or nothing.
  void Final(const std::string &target, std::uint64_t seed, const std::string &shard = {});

private:
  double Seconds() const;
  void Draw();

  const fuzz::CampaignProgress &progress_;
  std::uint64_t total_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
};

} // namespace secpei
