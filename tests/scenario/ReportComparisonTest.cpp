// What `run --expect` calls a difference: the expected report's top-level
// keys are asserted whole, the first difference in the report's order named.
#include <gtest/gtest.h>

#include "ReportComparison.h"

namespace {

using Json = nlohmann::ordered_json;

// Serves as the actual report for every row. The ordered JSON type keeps the keys as written here,
// and that order decides which difference is the first.
const Json kReport = Json::parse(R"({
  "status": 0,
  "writes": [{"phase": "entry", "token": 19, "op": "Set8", "value": 31, "status": 0},
             {"phase": "entry", "token": 5, "op": "SetBool", "value": true, "status": 0}],
  "tokens": {"5": true, "19": 31},
  "announced": true,
  "notify_registered": false,
  "metrics": {"instructions": 4539, "stack_bytes": 852, "pool_bytes": 112},
  "violations": []
})");

struct Case {
  const char *what;
  const char *expected;   // the expected report
  const char *difference; // nullptr: none
};

class FirstDifference : public ::testing::TestWithParam<Case> {};

TEST_P(FirstDifference, NamesThePlace) {
  const Case &c = GetParam();
  // The qualification is needed: inside this test the bare name FirstDifference means the fixture
  // class.
  const auto found = scenario::FirstDifference(Json::parse(c.expected), kReport);
  // A null difference is handled apart, since comparing a std::string with a null char pointer is
  // undefined. In the other branch value_or turns an absent result into readable text, where
  // value() would throw.
  if (c.difference == nullptr)
    EXPECT_FALSE(found) << *found;
  else
    EXPECT_EQ(found.value_or("(none)"), c.difference);
}

// A top-level key that the row omits goes unchecked, but below that level a key or array element
// on one side only is a difference: {"pool_bytes": 112} has the right value yet fails at
// instructions, the first metric it leaves out. Paths use a dot for a member, brackets for an
// array index and quoted brackets for a token number. Numbers are printed in decimal, so
// 0x80000007 appears as 2147483655.
const Case kCases[] = {
    {"a key left out is not asserted",
     R"({"status": 0, "tokens": {"19": 31, "5": true}, "announced": true})", nullptr},
    {"the order of an object's keys is no difference",
     R"({"writes": [{"value": 31, "op": "Set8", "token": 19, "phase": "entry", "status": 0},
                    {"phase": "entry", "token": 5, "op": "SetBool", "value": true, "status": 0}]})",
     nullptr},
    {"a changed value in a write",
     R"({"writes": [{"phase": "entry", "token": 19, "op": "Set8", "value": 31, "status": 0},
                    {"phase": "entry", "token": 5, "op": "SetBool", "value": false, "status": 0}]})",
     "writes[1].value: expected false, got true"},
    {"the earliest difference in the report's order comes first",
     R"({"tokens": {"5": false, "19": 31}, "status": 2147483655})",
     "status: expected 2147483655, got 0"},
    {"a write more than expected",
     R"({"writes": [{"phase": "entry", "token": 19, "op": "Set8", "value": 31, "status": 0}]})",
     R"(writes[1]: not expected, got {"phase":"entry","token":5,"op":"SetBool","value":true,"status":0})"},
    {"a write fewer than expected",
     R"({"writes": [{"phase": "entry", "token": 19, "op": "Set8", "value": 31, "status": 0},
                    {"phase": "entry", "token": 5, "op": "SetBool", "value": true, "status": 0},
                    {"phase": "entry", "token": 17, "op": "SetBool", "value": false, "status": 0}]})",
     R"(writes[2]: expected {"phase":"entry","token":17,"op":"SetBool","value":false,"status":0}, missing)"},
    {"a token changed that was not expected to be", R"({"tokens": {"19": 31}})",
     R"(tokens["5"]: not expected, got true)"},
    {"a token expected that was not changed", R"({"tokens": {"5": true, "19": 31, "26": "00"}})",
     R"(tokens["26"]: expected "00", missing)"},
    {"a member of a write the report lacks",
     R"({"writes": [{"phase": "entry", "token": 19, "op": "Set8", "value": 31, "status": 0,
                     "size": 1}, {"phase": "entry", "token": 5, "op": "SetBool", "value": true,
                     "status": 0}]})",
     "writes[0].size: expected 1, missing"},
    {"metrics, once asserted, compare whole", R"({"metrics": {"pool_bytes": 112}})",
     "metrics.instructions: not expected, got 4539"},
    {"a type differs", R"({"announced": 1})", "announced: expected 1, got true"},
    {"a key the report does not have (a typo, or another target's)",
     R"({"status": 0, "did_not_return": []})",
     "did_not_return: expected [], the report has no such key"},
};

// Test names may hold only letters, digits and underscores, so the row's index is used in place of
// its wording; index 3, for example, is the row about the earliest difference. Inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, FirstDifference, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::to_string(info.index); });

} // namespace
