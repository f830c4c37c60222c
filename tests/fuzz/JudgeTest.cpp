// The judge must catch every kind of wrong outcome a target can produce;
// each row plants one fault in a correct host report.
#include <gtest/gtest.h>

#include <functional>

#include "DefaultScenario.h"
#include "HostTarget.h"
#include "Judge.h"
#include "Oracle.h"

namespace {

// One row of the table: plant edits a correct host report in place, and reason_part is a fragment
// that must occur somewhere in the judge's reason, so a row need not spell out the whole message.
struct Fault {
  const char *name;
  std::function<void(pei::Report &)> plant;
  const char *reason_part;
};

std::vector<Fault> Faults() {
  using R = pei::Report;
  // Reasons count writes from one while r.writes is indexed from zero. Erasing begin() + 3
  // therefore makes write 4 the first to differ, and flipping the lowest bit of writes[0] turns
  // 0x1f into the 0x1e the reason shows.
  return {
      {"lost_write", [](R &r) { r.writes.erase(r.writes.begin() + 3); }, "write 4 is"},
      {"extra_write", [](R &r) { r.writes.push_back(r.writes.back()); }, "expected no write"},
      {"wrong_byte", [](R &r) { r.writes[0].value[0] ^= 1; }, "write 1 is entry Set8 19=0x1e"},
      {"swapped_order", [](R &r) { std::swap(r.writes[0], r.writes[1]); }, "write 1 is"},
      {"wrong_phase", [](R &r) { r.writes.back().phase = pei::Phase::Notify; }, "notify SetBool"},
      {"wrong_size_offered", [](R &r) { r.writes[10].size_offered = 11; }, "(size 11)"},
      {"unexpected_status", [](R &r) { r.writes[2].status = EFI_DEVICE_ERROR; }, "0x80000007"},
      {"wrong_final_token", [](R &r) { r.tokens[27].bytes = {0}; }, "token 27 = FALSE"},
      {"token_left_unchanged", [](R &r) { r.tokens.erase(16); }, "token 16 unchanged"},
      {"token_changed_unexpectedly",
       [](R &r) {
         r.tokens[13] = {pei::TokenKind::Uint8, {1}};
       },
       "token 13 ="},
      {"no_announcement", [](R &r) { r.announced = false; }, "announcement not installed"},
      {"stray_notification", [](R &r) { r.notify_registered = true; }, "notification registered"},
      {"entry_failed", [](R &r) { r.status = EFI_LOAD_ERROR; }, "entry returned 0x80000001"},
      {"violation", [](R &r) { r.violations.push_back("write of 4 bytes at 0xff89d008"); },
       "0xff89d008"},
      {"pool_overdrawn",
       [](R &r) {
         // The pool count is the last member: 224 is twice the 112 bytes the oracle expects for
         // the default scenario.
         r.metrics = pei::Metrics{std::nullopt, 0, 224};
       },
       "224 pool bytes"},
  };
}

pei::Report HostReport(const pei::Scenario &s) {
  host::HostTarget target;
  return pei::RunScenario(s, target);
}

class PlantedFault : public ::testing::TestWithParam<Fault> {};

void PrintTo(const Fault &fault, std::ostream *os) {
  *os << fault.name;
}

TEST_P(PlantedFault, IsFoundAndNamed) {
  const pei::Scenario s = scenario::DefaultScenario();
  const fuzz::Expectation e = fuzz::Expect(s);
  std::vector<fuzz::Observation> observed = {{"host", HostReport(s)}};
  ASSERT_EQ(fuzz::Judge(e, observed), std::nullopt) << "the unchanged report passes";

  // The expectation was worked out beforehand and stays untouched, and the unchanged report has
  // just passed, so a reason given from here on comes from the planted fault.
  GetParam().plant(observed[0].report);
  const auto reason = fuzz::Judge(e, observed);
  ASSERT_TRUE(reason);
  // rfind with position 0 can match at the start alone, which makes this a prefix test for the
  // observation's label.
  EXPECT_EQ(reason->rfind("host: ", 0), 0u) << *reason;
  EXPECT_NE(reason->find(GetParam().reason_part), std::string::npos) << *reason;
}

INSTANTIATE_TEST_SUITE_P(Faults, PlantedFault, ::testing::ValuesIn(Faults()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Judge, TargetsThatDisagreeAreReportedBeforeTheOracle) {
  const pei::Scenario s = scenario::DefaultScenario();
  std::vector<fuzz::Observation> observed = {{"emulated", HostReport(s)}, {"host", HostReport(s)}};
  observed[0].report.metrics = pei::Metrics{1000, 64, 112};
  EXPECT_EQ(fuzz::Judge(fuzz::Expect(s), observed), std::nullopt);

  // Index 4 is write 5, whose 0xa0 becomes 0x00. Both reports come from host runs under different
  // labels, and the metrics set above were no disagreement, so this byte must be what the message
  // names.
  observed[1].report.writes[4].value = {0};
  const auto reason = fuzz::Judge(fuzz::Expect(s), observed);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "emulated and host disagree: host write 5 is entry Set8 22=0x00, "
                     "emulated has entry Set8 22=0xa0");
}

} // namespace
