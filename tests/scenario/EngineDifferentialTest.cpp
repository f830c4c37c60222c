// Every scenario row on the host build, on Unicorn and on KVM, at the
// image's own base and rebased into flash and into RAM: what the module
// published must be the same everywhere, and the two engines, running one
// front-end, must measure the same stack and pool and see no violation.
// One target per engine and load base serves every row, as `bench` and the
// fuzzer reuse them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "EmulatedTarget.h"
#include "HostTarget.h"
#include "KvmMachine.h"
#include "ReportJson.h"
#include "ScenarioJson.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> ScenarioFiles() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(SCENARIO_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !name.ends_with(".expected.json"))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::unique_ptr<pei::Target> ImageTarget(emu::Engine engine, std::optional<std::uint32_t> base) {
  emu::EmulatorOptions options;
  options.engine = engine;
  options.image_path = SCP_IMAGE_PATH;
  options.load_base = base;
  std::string error;
  auto target = emu::MakeEmulatedTarget(options, error);
  EXPECT_TRUE(target) << error;
  return target;
}

std::string Agreed(const pei::Report &report) {
  return scenario::AgreedPart(scenario::ReportToJson(report)).dump(1);
}

TEST(EngineDifferential, EveryRowAtEveryLoadBasePublishesTheSameOnEveryTarget) {
  const std::optional<std::string> no_kvm = emu::KvmMachine::Unavailable();
  if (no_kvm)
    GTEST_SKIP() << "/dev/kvm is not usable here: " << *no_kvm;
  const std::optional<std::uint32_t> bases[] = {std::nullopt, 0xFFE00000, 0x00400000};
  struct Engines {
    std::unique_ptr<pei::Target> unicorn, kvm;
  };
  std::map<std::optional<std::uint32_t>, Engines> engines;
  for (const auto &base : bases) {
    engines[base] = {ImageTarget(emu::Engine::Unicorn, base), ImageTarget(emu::Engine::Kvm, base)};
    ASSERT_TRUE(engines[base].unicorn && engines[base].kvm);
  }

  const std::vector<fs::path> files = ScenarioFiles();
  ASSERT_FALSE(files.empty()) << "no scenarios in " << SCENARIO_DIR;
  for (const fs::path &file : files) {
    scenario::ParsedScenario parsed = scenario::LoadScenarioFile(file.string());
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    host::HostTarget host;
    const std::string expected = Agreed(pei::RunScenario(*parsed.scenario, host));
    for (const auto &base : bases) {
      SCOPED_TRACE(fmt::format("{} loaded at {}", file.filename().string(),
                               base ? fmt::format("{:#x}", *base) : "its base"));
      const pei::Report u = pei::RunScenario(*parsed.scenario, *engines[base].unicorn);
      const pei::Report k = pei::RunScenario(*parsed.scenario, *engines[base].kvm);
      EXPECT_EQ(Agreed(u), expected);
      EXPECT_EQ(Agreed(k), expected);
      EXPECT_TRUE(u.violations.empty()) << fmt::format("{}", fmt::join(u.violations, "\n"));
      EXPECT_TRUE(k.violations.empty()) << fmt::format("{}", fmt::join(k.violations, "\n"));
      ASSERT_TRUE(u.metrics && k.metrics);
      EXPECT_EQ(k.metrics->stack_bytes, u.metrics->stack_bytes);
      EXPECT_EQ(k.metrics->pool_bytes, u.metrics->pool_bytes);
    }
  }
}

} // namespace
