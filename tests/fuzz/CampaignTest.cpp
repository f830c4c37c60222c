// The campaign driver against targets with a planted fault: it must find
// them, the same cases whatever the number of workers.
#include <gtest/gtest.h>

#include "Campaign.h"
#include "HostTarget.h"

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

} // namespace
