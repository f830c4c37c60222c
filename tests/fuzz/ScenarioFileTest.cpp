// Findings must replay: every generated scenario, written as a scenario
// file and read back by the parser `secpei run` uses, is the same scenario.
// And the fuzzer's oracle must agree with the expected reports checked in
// beside the scenario table, which a separate oracle worked out: two
// independent readings of the token table and the sequence.
#include <gtest/gtest.h>

#include <filesystem>

#include "Oracle.h"
#include "ReportComparison.h"
#include "ReportJson.h"
#include "RowName.h"
#include "ScenarioFiles.h"
#include "ScenarioGenerator.h"
#include "ScenarioJson.h"
#include "ScenarioPrinting.h"

namespace {

namespace fs = std::filesystem;

TEST(ScenarioFile, GeneratedScenariosSurviveTheRoundTrip) {
  const fuzz::ScenarioGenerator generator(5);
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const pei::Scenario s = generator.Case(i);
    const scenario::ParsedScenario parsed = scenario::ParseScenario(scenario::ScenarioToJson(s));
    ASSERT_TRUE(parsed.scenario) << "case " << i << ": " << parsed.error;
    // Every member, by the struct's own comparison: a member the writer
    // forgot would come back as the default scenario's value and differ.
    ASSERT_EQ(*parsed.scenario, s) << "case " << i;
  }
}

pei::Report AsReport(const fuzz::Expectation &e) {
  pei::Report r;
  r.status = e.status;
  r.writes = e.writes;
  r.tokens = e.tokens;
  r.announced = e.announced;
  r.notify_registered = e.notify_registered;
  return r;
}

class TableRow : public ::testing::TestWithParam<test::ScenarioFile> {};

TEST_P(TableRow, OracleAgreesWithTheCheckedInExpectation) {
  const test::ScenarioFile &row = GetParam();
  const fs::path expected_path = row.expected();
  const scenario::ExpectedReport expected = scenario::LoadExpectedReport(expected_path.string());
  ASSERT_TRUE(expected.report) << expected.error;

  const scenario::ParsedScenario parsed = scenario::LoadScenarioFile(row.path.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  const auto ours = scenario::ReportToJson(AsReport(fuzz::Expect(*parsed.scenario)));
  EXPECT_EQ(scenario::AgreedPart(ours).dump(1), scenario::AgreedPart(*expected.report).dump(1));
}

INSTANTIATE_TEST_SUITE_P(Table, TableRow, ::testing::ValuesIn(test::ScenarioFiles(SCENARIO_DIR)),
                         [](const auto &info) { return test::RowName(info.param.name); });

} // namespace
