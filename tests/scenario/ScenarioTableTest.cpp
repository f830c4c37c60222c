// Every scenario of tests/scenarios on every target, against the report the
// Python oracle worked out from the token table and the entry sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "KvmTarget.h"
#include "ReportJson.h"
#include "RowName.h"
#include "ScenarioFiles.h"
#include "ScenarioJson.h"
#include "Target.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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

std::vector<std::string> WriteLines(const Json &report) {
  std::vector<std::string> lines;
  if (report.contains("writes") && report["writes"].is_array()) {
    for (const Json &w : report["writes"])
      lines.push_back(w.dump());
  }
  return lines;
}

// The writes as a line diff ("-" expected only, "+" done only), so that one
// missing write reads as one line rather than a shift of all that follow.
std::string WritesDiff(const std::vector<std::string> &expected,
                       const std::vector<std::string> &actual) {
  const std::size_t n = expected.size(), m = actual.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = expected[i] == actual[j] ? common[i + 1][j + 1] + 1
                                              : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      out += "    " + expected[i++] + "\n";
      ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      out += "  + " + actual[j++] + "\n";
    } else {
      out += "  - " + expected[i++] + "\n";
    }
  }
  return out;
}

// Writes as a line diff, every other difference as a JSON pointer.
std::string ReadableDiff(const Json &expected, const Json &actual) {
  std::string out;
  if (WriteLines(expected) != WriteLines(actual)) {
    out += "writes:\n" + WritesDiff(WriteLines(expected), WriteLines(actual));
  }
  for (const Json &change : Json::diff(expected, actual)) {
    const std::string path = change["path"];
    if (path.rfind("/writes", 0) == 0)
      continue;
    const std::string op = change["op"];
    if (op == "replace") {
      out += fmt::format("{}: expected {}, got {}\n", path,
                         expected.at(Json::json_pointer(path)).dump(), change["value"].dump());
    } else if (op == "add") {
      out += fmt::format("{}: not expected, got {}\n", path, change["value"].dump());
    } else if (op == "remove") {
      out += fmt::format("{}: expected {}, missing\n", path,
                         expected.at(Json::json_pointer(path)).dump());
    }
  }
  return out;
}

class ScenarioTable : public ::testing::TestWithParam<Row> {};

TEST_P(ScenarioTable, ReportMatchesTheOracle) {
  const Row &row = GetParam();
  scenario::ParsedScenario parsed = scenario::LoadScenarioFile(row.scenario.path.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;

  const fs::path expected_path = row.scenario.expected();
  std::ifstream expected_file(expected_path);
  ASSERT_TRUE(expected_file) << expected_path << " is missing: run tests/scenarios/oracle.py";
  const Json expected = Json::parse(expected_file, nullptr, false);
  ASSERT_FALSE(expected.is_discarded()) << expected_path << " is not JSON";

  if (auto why = row.target->unavailable())
    GTEST_SKIP() << *why;
  std::unique_ptr<pei::Target> target = row.target->make();
  ASSERT_TRUE(target);
  const pei::Report report = pei::RunScenario(*parsed.scenario, *target);
  // Compared as unordered JSON: the order of keys is not part of a report.
  const Json actual = Json::parse(scenario::AgreedPart(scenario::ReportToJson(report)).dump());

  EXPECT_TRUE(actual == expected) << row.scenario.name << " on " << row.target->name
                                  << " differs from the oracle:\n"
                                  << ReadableDiff(expected, actual);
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
  const Json expected = Json::parse(
      scenario::AgreedPart(scenario::ReportToJson(pei::RunScenario(*parsed.scenario, host)))
          .dump());
  for (const NamedTarget &target : Targets()) {
    if (std::string_view(target.name) == "host" || target.unavailable())
      continue;
    std::unique_ptr<pei::Target> image = target.make();
    ASSERT_TRUE(image);
    const pei::Report report = pei::RunScenario(*parsed.scenario, *image);
    const Json actual = Json::parse(scenario::AgreedPart(scenario::ReportToJson(report)).dump());
    EXPECT_TRUE(actual == expected) << target.name << " differs from host:\n"
                                    << ReadableDiff(expected, actual);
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
