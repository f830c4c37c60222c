// A run whose scenario forced an answer no real core or driver gives says
// so, in the report's JSON and its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostTarget.h"
#include "ReportJson.h"
#include "ReportText.h"
#include "ScenarioJson.h"
#include "Target.h"

namespace {

TEST(UnrealKeys, EveryForcedAnswerNoRealServiceGivesIsNamed) {
  constexpr const char *kVbc =
      R"("name": "VBC", "guid": "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65", "data": "00")";
  const struct {
    std::string scenario;
    std::vector<std::string> keys;
  } cases[] = {
      {"{}", {}},
      // A device error is what a platform's variable service may answer;
      // no variable service answers a warning.
      {std::string(R"({"variables": [{)") + kVbc + R"(, "status": 2147483655}]})", {}},
      {std::string(R"({"variables": [{)") + kVbc + R"(, "status": 4}]})", {"variables[0].status"}},
      {R"({"pcd_fail": {"16": 2147483655}, "pcd_size_out": {"16": 4, "26": 0}})",
       {"pcd_fail.16", "pcd_size_out.16", "pcd_size_out.26"}},
      {R"({"service_status": {"LocatePpi": 2147483662, "AllocatePool": 2}})",
       {"service_status.AllocatePool", "service_status.LocatePpi"}},
  };
  for (const auto &c : cases) {
    const scenario::ParsedScenario parsed = scenario::ParseScenario(c.scenario);
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    host::HostTarget target;
    const pei::Report report = pei::RunScenario(*parsed.scenario, target);
    EXPECT_EQ(report.unreal_keys, c.keys) << c.scenario;

    const nlohmann::ordered_json json = scenario::ReportToJson(report);
    const std::string text = scenario::ReportToText(report, false);
    if (c.keys.empty()) {
      EXPECT_FALSE(json.contains("unreal_keys")) << c.scenario;
      EXPECT_EQ(text.find("real core"), std::string::npos) << c.scenario;
      continue;
    }
    EXPECT_EQ(json.at("unreal_keys"), c.keys) << c.scenario;
    for (const std::string &key : c.keys)
      EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
  }
}

// The text report and the trace read a status through the same table: a
// forced status the module never meets is named too, one without a name
// stays a number.
TEST(ReportText, NamesForcedStatusesAsTheTraceDoes) {
  const scenario::ParsedScenario parsed =
      scenario::ParseScenario(R"({"pcd_fail": {"16": "EFI_ABORTED", "26": "0x80000024"}})");
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  host::HostTarget target;
  const pei::Report report = pei::RunScenario(*parsed.scenario, target);
  const std::string text = scenario::ReportToText(report, false);
  EXPECT_NE(text.find(" 0x80000015 EFI_ABORTED "), std::string::npos) << text;
  EXPECT_NE(text.find(" 0x80000024 "), std::string::npos) << text;
  EXPECT_NE(text.find("entry point returned 0x00000000 EFI_SUCCESS\n"), std::string::npos) << text;
}

} // namespace
