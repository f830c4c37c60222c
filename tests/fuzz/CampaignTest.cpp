// The campaign driver against targets with a planted fault: it must find
// them, the same cases whatever the number of workers or shards.
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "Campaign.h"
#include "HostTarget.h"
#include "ScenarioJson.h"

namespace {

// The host build whose report loses the write of token 12 whenever one was
// made, as a module that skipped that write would.
class DropsToken12 final : public pei::Target {
public:
  void Prepare(pei::Foundation &f) override { host_.Prepare(f); }
  pei::Address PlatformInterface(pei::PlatformPpi which) override {
    return host_.PlatformInterface(which);
  }
  pei::Address PlaceBytes(std::span<const std::uint8_t> bytes) override {
    return host_.PlaceBytes(bytes);
  }
  EFI_STATUS CallEntry() override { return host_.CallEntry(); }
  void RunCallbacks(std::span<const pei::PendingCallback> c) override { host_.RunCallbacks(c); }
  void Finish(pei::Report &r) override {
    std::erase_if(r.writes, [](const pei::PcdCall &w) { return w.token == 12; });
    r.tokens.erase(12);
  }

private:
  host::HostTarget host_;
};

std::vector<std::uint64_t> FindingIndices(unsigned jobs, bool faulty, std::uint64_t cases = 400) {
  fuzz::CampaignProgress progress;
  auto make = [faulty](std::string &) -> std::optional<fuzz::TargetSet> {
    fuzz::TargetSet set;
    if (faulty)
      set.push_back({"faulty", std::make_unique<DropsToken12>()});
    else
      set.push_back({"host", std::make_unique<host::HostTarget>()});
    return set;
  };
  const fuzz::CampaignResult r = fuzz::RunCampaign({cases, 9, jobs}, make, progress);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(progress.done, cases);
  std::vector<std::uint64_t> indices;
  for (const fuzz::Finding &f : r.findings) {
    EXPECT_NE(f.reason.find("faulty: "), std::string::npos) << f.reason;
    indices.push_back(f.index);
  }
  return indices;
}

TEST(Campaign, FindsAPlantedFaultInTheSameCasesWithAnyNumberOfWorkers) {
  const std::vector<std::uint64_t> one = FindingIndices(1, true);
  EXPECT_GT(one.size(), 20u);
  EXPECT_LT(one.size(), 400u) << "cases with bits 3 or 4 set never write token 12";
  EXPECT_EQ(FindingIndices(3, true), one);
}

// Sanitized: an out-of-bounds read in the module fails the case even where
// the outcome happens to match the oracle.
TEST(Campaign, TheHostBuildPassesEveryCase) {
  EXPECT_TRUE(FindingIndices(2, false, 3000).empty());
}

// Reports a status the module never returned: every case it runs is a
// finding, which names the case and carries its scenario.
class FailsEveryCase final : public pei::Target {
public:
  void Prepare(pei::Foundation &f) override { host_.Prepare(f); }
  pei::Address PlatformInterface(pei::PlatformPpi which) override {
    return host_.PlatformInterface(which);
  }
  pei::Address PlaceBytes(std::span<const std::uint8_t> bytes) override {
    return host_.PlaceBytes(bytes);
  }
  EFI_STATUS CallEntry() override { return host_.CallEntry() ^ 1; }
  void RunCallbacks(std::span<const pei::PendingCallback> c) override { host_.RunCallbacks(c); }
  void Finish(pei::Report &r) override { host_.Finish(r); }

private:
  host::HostTarget host_;
};

// Case index -> scenario file of every case a shard ran.
std::map<std::uint64_t, std::string> CasesRun(std::uint64_t cases, fuzz::Shard shard,
                                              unsigned jobs) {
  fuzz::CampaignProgress progress;
  auto make = [](std::string &) -> std::optional<fuzz::TargetSet> {
    fuzz::TargetSet set;
    set.push_back({"all", std::make_unique<FailsEveryCase>()});
    return set;
  };
  const fuzz::CampaignResult r = fuzz::RunCampaign({cases, 5, jobs, shard}, make, progress);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(progress.done, r.findings.size());
  EXPECT_EQ(progress.done, shard.Cases(cases));
  std::map<std::uint64_t, std::string> run;
  for (const fuzz::Finding &f : r.findings)
    EXPECT_TRUE(run.emplace(f.index, scenario::ScenarioToJson(f.scenario)).second) << f.index;
  return run;
}

TEST(Campaign, ShardsTogetherRunExactlyTheCasesOfTheWholeCampaign) {
  const std::map<std::uint64_t, std::string> whole = CasesRun(103, {}, 2);
  std::vector<std::uint64_t> indices;
  for (const auto &[index, scenario] : whole)
    indices.push_back(index);
  std::vector<std::uint64_t> all(103);
  std::iota(all.begin(), all.end(), 0);
  ASSERT_EQ(indices, all);

  // More shards than cases leaves the last ones empty.
  for (std::uint64_t count : {2u, 3u, 7u, 200u}) {
    std::map<std::uint64_t, std::string> together;
    for (std::uint64_t k = 0; k < count; ++k) {
      for (auto &[index, scenario] : CasesRun(103, {k, count}, k % 2 + 1)) {
        EXPECT_EQ(index % count, k) << "shard " << k + 1 << "/" << count;
        EXPECT_TRUE(together.emplace(index, std::move(scenario)).second)
            << "case " << index << " ran in two shards of " << count;
      }
    }
    EXPECT_EQ(together, whole) << count << " shards";
  }
}

TEST(Campaign, ShardParsingCountsFromOne) {
  const struct {
    const char *text;
    std::optional<fuzz::Shard> want;
  } cases[] = {
      {"1/1", fuzz::Shard{0, 1}},
      {"1/2", fuzz::Shard{0, 2}},
      {"2/2", fuzz::Shard{1, 2}},
      {"07/10", fuzz::Shard{6, 10}},
      {"18446744073709551615/18446744073709551615",
       fuzz::Shard{18446744073709551614u, 18446744073709551615u}},
      {"0/2", std::nullopt},
      {"3/2", std::nullopt},
      {"1/0", std::nullopt},
      {"0/0", std::nullopt},
      {"18446744073709551616/18446744073709551617", std::nullopt},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"/2", std::nullopt},
      {"1/", std::nullopt},
      {"1/2/3", std::nullopt},
      {"-1/2", std::nullopt},
      {"+1/2", std::nullopt},
      {" 1/2", std::nullopt},
      {"1/2 ", std::nullopt},
      {"1.0/2", std::nullopt},
      {"0x1/2", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto &c : cases) {
    std::string error;
    const std::optional<fuzz::Shard> got = fuzz::ParseShard(c.text, error);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "': " << error;
    if (got) {
      EXPECT_EQ(got->index, c.want->index) << c.text;
      EXPECT_EQ(got->count, c.want->count) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(Campaign, TargetsThatCannotBeMadeEndItWithTheReason) {
  fuzz::CampaignProgress progress;
  auto make = [](std::string &error) -> std::optional<fuzz::TargetSet> {
    error = "no image at build/SecurityConfigPei.efi";
    return std::nullopt;
  };
  const fuzz::CampaignResult r = fuzz::RunCampaign({100, 1, 2}, make, progress);
  EXPECT_EQ(r.error, "no image at build/SecurityConfigPei.efi");
  EXPECT_EQ(progress.done, 0u);
}

// A target whose run is stopped from outside at the n-th case it is given,
// as QEMU ended by a Ctrl-C meant for the shell: the other cases run on the
// host build.
class InterruptedAt final : public pei::WholeRunTarget {
public:
  explicit InterruptedAt(std::uint64_t n) : left_(n) {}
  pei::Report RunWhole(const pei::Scenario &scenario, const pei::RunOptions &options) override {
    if (left_-- == 0)
      throw pei::Interrupted("QEMU was ended by signal 2");
    return pei::RunScenario(scenario, host_, options);
  }

private:
  std::uint64_t left_;
  host::HostTarget host_;
};

// What stops a campaign early: an interruption (no finding for the case it
// hit, the reason kept) and a finding that could not be kept (on_finding
// says stop; no further finding is handed over).
TEST(Campaign, StopsAtAnInterruptionOrWhenAFindingCannotBeKept) {
  for (unsigned jobs : {1u, 3u}) {
    fuzz::CampaignProgress progress;
    auto interrupted = [](std::string &) -> std::optional<fuzz::TargetSet> {
      fuzz::TargetSet set;
      set.push_back({"ovmf", std::make_unique<InterruptedAt>(5)});
      return set;
    };
    const fuzz::CampaignResult r = fuzz::RunCampaign({10000, 9, jobs}, interrupted, progress);
    EXPECT_EQ(r.interrupted, "QEMU was ended by signal 2") << jobs << " jobs";
    EXPECT_TRUE(r.findings.empty()) << r.findings.front().reason;
    EXPECT_LE(progress.done, 5u * jobs) << "each worker stops at its own interruption or before";

    fuzz::CampaignProgress faulty_progress;
    auto faulty = [](std::string &) -> std::optional<fuzz::TargetSet> {
      fuzz::TargetSet set;
      set.push_back({"faulty", std::make_unique<DropsToken12>()});
      return set;
    };
    unsigned handed = 0;
    const fuzz::CampaignResult stopped =
        fuzz::RunCampaign({10000, 9, jobs}, faulty, faulty_progress, [&](const fuzz::Finding &) {
          ++handed;
          return false;
        });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(handed, 1u) << jobs << " jobs";
    EXPECT_EQ(stopped.findings.size(), 1u);
    EXPECT_LT(faulty_progress.done, 10000u);
  }
}

} // namespace
