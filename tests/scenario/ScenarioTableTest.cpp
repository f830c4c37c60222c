// Every scenario of tests/scenarios on every target, against the report the
// Python oracle worked out from the token table and the entry sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "KvmTarget.h"
#include "ReportAgreement.h"
#include "RowName.h"
#include "ScenarioFiles.h"
#include "ScenarioJson.h"
#include "Target.h"

namespace {

struct NamedTarget {
  const char *name;
  std::function<std::unique_ptr<pei::Target>()> make;
  // Why this machine cannot run the target; nothing when it can.
  std::function<std::optional<std::string>()> unavailable = [] { return std::nullopt; };
};

// The real image in emulation, at its own base or moved (and relocated) to
// RAM or to another flash address.
std::function<std::unique_ptr<pei::Target>()> Emulated(std::optional<std::uint32_t> base) {
  return [base] {
    emu::ImageTargetOptions options;
    options.image_path = SCP_IMAGE_PATH;
    options.load_base = base;
    std::string error;
    std::unique_ptr<pei::Target> target = emu::MakeImageTarget(options, error);
    EXPECT_TRUE(target) << error;
    return target;
  };
}

// The same on the KVM engine, where this machine has a usable /dev/kvm.
std::function<std::unique_ptr<pei::Target>()> Kvm(std::optional<std::uint32_t> base) {
  return [base] {
    emu::ImageTargetOptions options;
    options.image_path = SCP_IMAGE_PATH;
    options.load_base = base;
    std::string error;
    std::unique_ptr<pei::Target> target = emu::MakeKvmTarget(options, {}, error);
    EXPECT_TRUE(target) << error;
    return target;
  };
}

std::optional<std::string> NoKvm() {
  auto why = emu::KvmMachine::Unavailable();
  return why ? std::optional<std::string>("/dev/kvm is not usable here: " + *why) : std::nullopt;
}

// One line per target; every row runs on each.
const std::vector<NamedTarget> &Targets() {
  static const std::vector<NamedTarget> targets = {
      {"host", [] { return std::make_unique<host::HostTarget>(); }},
      {"emulated", Emulated(std::nullopt)},
      {"emulated_in_ram", Emulated(0x00200000)},
      {"emulated_in_other_flash", Emulated(0xFFE00000)},
      {"kvm", Kvm(std::nullopt), NoKvm},
      {"kvm_in_ram", Kvm(0x00200000), NoKvm},
      {"kvm_in_other_flash", Kvm(0xFFE00000), NoKvm},
  };
  return targets;
}

struct Row {
  const NamedTarget *target;
  test::ScenarioFile scenario;
};

void PrintTo(const Row &row, std::ostream *os) {
  *os << row.target->name << " " << row.scenario.name;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const NamedTarget &target : Targets()) {
    for (const test::ScenarioFile &file : test::ScenarioFiles(SCENARIO_DIR))
      rows.push_back({&target, file});
  }
  return rows;
}

class ScenarioTable : public ::testing::TestWithParam<Row> {};

TEST_P(ScenarioTable, ReportMatchesTheOracle) {
  const Row &row = GetParam();
  scenario::ParsedScenario parsed = scenario::LoadScenarioFile(row.scenario.path.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;

  std::string error;
  const std::optional<std::string> expected =
      test::AgreedTextOfFile(row.scenario.expected(), error);
  ASSERT_TRUE(expected) << error;

  if (auto why = row.target->unavailable())
    GTEST_SKIP() << *why;
  std::unique_ptr<pei::Target> target = row.target->make();
  ASSERT_TRUE(target);
  const pei::Report report = pei::RunScenario(*parsed.scenario, *target);
  const std::string actual = test::AgreedText(report);

  EXPECT_TRUE(actual == *expected)
      << row.scenario.name << " on " << row.target->name << " differs from the oracle:\n"
      << test::ReadableDiff(*expected, actual);
  EXPECT_TRUE(report.violations.empty()) << fmt::format("{}", fmt::join(report.violations, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioTable, ::testing::ValuesIn(Rows()), [](const auto &info) {
  return test::RowName(fmt::format("{}_{}", info.param.target->name, info.param.scenario.name));
});

// Host build and image agree on every row, whatever the oracle says: a
// difference here is a difference between the two builds of one source.
class HostAndImage : public ::testing::TestWithParam<test::ScenarioFile> {};

TEST_P(HostAndImage, PublishTheSame) {
  scenario::ParsedScenario parsed = scenario::LoadScenarioFile(GetParam().path.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  host::HostTarget host;
  const std::string expected = test::AgreedText(pei::RunScenario(*parsed.scenario, host));
  for (const NamedTarget &target : Targets()) {
    if (std::string_view(target.name) == "host" || target.unavailable())
      continue;
    std::unique_ptr<pei::Target> image = target.make();
    ASSERT_TRUE(image);
    const pei::Report report = pei::RunScenario(*parsed.scenario, *image);
    const std::string actual = test::AgreedText(report);
    EXPECT_TRUE(actual == expected) << target.name << " differs from host:\n"
                                    << test::ReadableDiff(expected, actual);
    EXPECT_TRUE(report.violations.empty()) << target.name << ":\n"
                                           << fmt::format("{}", fmt::join(report.violations, "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostAndImage, ::testing::ValuesIn(test::ScenarioFiles(SCENARIO_DIR)),
                         [](const auto &info) { return test::RowName(info.param.name); });

// Without it an emptied or moved directory would pass as an empty table.
TEST(ScenarioTableFiles, DirectoryHoldsScenarios) {
  EXPECT_FALSE(test::ScenarioFiles(SCENARIO_DIR).empty()) << "no scenarios in " << SCENARIO_DIR;
}

} // namespace
