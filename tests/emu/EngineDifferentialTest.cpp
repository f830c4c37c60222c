// The two engines behind one front-end on every scenario row, at the image's
// own base and rebased into RAM and into flash: the scenario table already
// holds each to the host build's publications; here they must also measure
// the same deepest stack and the same pool use, although KVM sees neither
// store by store. One target per engine and load base serves every row, as
// `bench` and the fuzzer reuse them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "ImageTarget.h"
#include "KvmTarget.h"
#include "ScenarioFiles.h"
#include "ScenarioJson.h"

namespace {

TEST(EngineDifferential, UnicornAndKvmMeasureTheSameOnEveryRowAtEveryLoadBase) {
  if (auto why = emu::KvmMachine::Unavailable())
    GTEST_SKIP() << "/dev/kvm is not usable here: " << *why;
  const std::optional<std::uint32_t> bases[] = {std::nullopt, 0x00200000, 0xFFE00000};
  const std::vector<test::ScenarioFile> files = test::ScenarioFiles(SCENARIO_DIR);
  ASSERT_FALSE(files.empty()) << "no scenarios in " << SCENARIO_DIR;
  for (const auto &base : bases) {
    emu::ImageTargetOptions options;
    options.image_path = SCP_IMAGE_PATH;
    options.load_base = base;
    std::string error;
    auto unicorn = emu::MakeImageTarget(options, error);
    ASSERT_TRUE(unicorn) << error;
    auto kvm = emu::MakeKvmTarget(options, {}, error);
    ASSERT_TRUE(kvm) << error;
    for (const test::ScenarioFile &file : files) {
      SCOPED_TRACE(fmt::format("{} loaded at {}", file.name,
                               base ? fmt::format("{:#x}", *base) : "its base"));
      scenario::ParsedScenario parsed = scenario::LoadScenarioFile(file.path.string());
      ASSERT_TRUE(parsed.scenario) << parsed.error;
      const pei::Report u = pei::RunScenario(*parsed.scenario, *unicorn);
      const pei::Report k = pei::RunScenario(*parsed.scenario, *kvm);
      ASSERT_TRUE(u.metrics && k.metrics);
      EXPECT_EQ(k.metrics->stack_bytes, u.metrics->stack_bytes);
      EXPECT_EQ(k.metrics->pool_bytes, u.metrics->pool_bytes);
      EXPECT_EQ(k.writes.size(), u.writes.size());
      EXPECT_TRUE(k.violations.empty()) << fmt::format("{}", fmt::join(k.violations, "\n"));
    }
  }
}

} // namespace
