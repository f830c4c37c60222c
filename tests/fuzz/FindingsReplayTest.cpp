// Cases the fuzzer once reported, kept as scenario files: each replays on
// the image in emulation and on the host build and must pass the judge now.
// Those here were false alarms of the emulator's residue check, which took
// equal bytes from elsewhere for a copy of an erased (all 0xFF) field.
#include <gtest/gtest.h>

#include <filesystem>

#include "Campaign.h"
#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "RowName.h"
#include "ScenarioFiles.h"
#include "ScenarioJson.h"

namespace {

class KeptFinding : public ::testing::TestWithParam<test::ScenarioFile> {};

TEST_P(KeptFinding, PassesOnBothTargets) {
  const scenario::ParsedScenario parsed = scenario::LoadScenarioFile(GetParam().path.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  emu::ImageTargetOptions options;
  options.image_path = SCP_IMAGE_PATH;
  std::string error;
  fuzz::TargetSet targets;
  targets.push_back({"emulated", emu::MakeImageTarget(options, error)});
  ASSERT_TRUE(targets.back().target) << error;
  targets.push_back({"host", std::make_unique<host::HostTarget>()});
  EXPECT_EQ(fuzz::RunCase(*parsed.scenario, targets), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Findings, KeptFinding,
                         ::testing::ValuesIn(test::ScenarioFiles(FINDINGS_DIR)),
                         [](const auto &info) { return test::RowName(info.param.name); });

} // namespace
