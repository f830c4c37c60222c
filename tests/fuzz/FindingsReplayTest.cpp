// Cases the fuzzer once reported, kept as scenario files: each replays on
// the image in emulation and on the host build and must pass the judge now.
// Those here were false alarms of the emulator's residue check, which took
// equal bytes from elsewhere for a copy of an erased (all 0xFF) field.
#include <gtest/gtest.h>

#include <filesystem>

#include "Campaign.h"
#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "ScenarioJson.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Findings() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(FINDINGS_DIR)) {
    if (entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class KeptFinding : public ::testing::TestWithParam<fs::path> {};

TEST_P(KeptFinding, PassesOnBothTargets) {
  const scenario::ParsedScenario parsed = scenario::LoadScenarioFile(GetParam().string());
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

INSTANTIATE_TEST_SUITE_P(Findings, KeptFinding, ::testing::ValuesIn(Findings()),
                         [](const auto &info) { return info.param.stem().string(); });

} // namespace
