// Scenario files: what is refused and how the refusal names the culprit,
// and that accepted keys land where the model reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "DefaultScenario.h"
#include "Guid.h"
#include "RowName.h"
#include "ScenarioJson.h"
#include "ScenarioPrinting.h"

namespace {

// Written in upper case without braces, the form FormatGuid returns, because it is compared with
// that output and with the text of a refusal.
const std::string kVbcGuid = "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65";

// Gives the text for a run of equal bytes: each pass adds one pair, so Hex(52) has 104 digits. The
// pair must be two digits long for the count to be in bytes.
std::string Hex(std::size_t bytes, const char *pair = "ab") {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i)
    out += pair;
  return out;
}

struct BadInput {
  const char *what;
  // A std::string and not a char pointer, since some rows contain NUL bytes that would end a C
  // string early.
  std::string text;
  std::string must_name; // the key path or position the message names
};

// Builds the rows at run time because several splice in kVbcGuid or a string from Hex. Each row
// pairs a refused input with the piece of text its error has to contain.
std::vector<BadInput> BadInputs() {
  // Left without its closing brace so that a row can add another member, such as a status, before
  // closing the object itself.
  const std::string variable = R"({"name": "VBC", "guid": ")" + kVbcGuid + R"(", "data": "00")";
  // Range rows sit one step past the limit: 65536 for 16 bits, 1048577 for the cap of 1 MiB,
  // 4294967296 for 32 bits and 18446744073709551616 for 64. A fixed field takes ten bytes, so 19,
  // 18 and 22 digits are refused. Several rows put the bad element after a good one, so that the
  // reported index matters. Columns count from 1 and may lie just past the text: {"flag_word": 4
  // has 15 characters and fails at column 16. Rows that contain a NUL pass an explicit length,
  // such as 33 or 19, to keep what follows it.
  return {
      {"wrong type", R"({"flag_word": "4"})", "flag_word"},
      {"bool for integer", R"({"pool_bytes": true})", "pool_bytes"},
      {"integer for bool", R"({"pcd_service": 1})", "pcd_service"},
      {"fraction", R"({"flag_word": 4.5})", "flag_word"},
      {"flag word above 16 bits", R"({"flag_word": 65536})", "flag_word"},
      {"negative", R"({"pool_bytes": -1})", "pool_bytes"},
      {"pool beyond the cap", R"({"pool_bytes": 1048577})", "pool_bytes"},
      {"beyond 64 bits", R"({"pool_bytes": 18446744073709551616})", "pool_bytes"},
      {"status beyond 32 bits", R"({"variables": [)" + variable + R"(, "status": 4294967296}]})",
       "variables[0].status"},
      {"register beyond 32 bits", R"({"register": {"value": 4294967296}})", "register.value"},
      {"odd-length hex", R"({"fixed_field": "0102030405060708091"})", "fixed_field"},
      {"fixed field too short", R"({"fixed_field": "010203040506070809"})", "fixed_field"},
      {"fixed field too long", R"({"fixed_field": "0102030405060708090a0b"})", "fixed_field"},
      {"not hex", R"({"fixed_field": "0102030405060708090g"})", "fixed_field"},
      {"odd-length variable data",
       R"({"variables": [{"name": "VBC", "guid": ")" + kVbcGuid + R"(", "data": "abc"}]})",
       "variables[0].data"},
      {"malformed GUID",
       R"({"variables": [)" + variable +
           R"(}, {"name": "X", "guid": "2A4DC6B7-41F5-45DD-B46F2DD334C1CF65", "data": ""}]})",
       "variables[1].guid"},
      {"missing guid", R"({"variables": [{"name": "VBC", "data": ""}]})",
       "variables[0]: missing \"guid\""},
      {"variables not an array", R"({"variables": {}})", "variables"},
      {"unknown install", R"({"hash_source": {"install": "later"}})", "hash_source.install"},
      {"interface of 52 bytes", R"({"hash_source": {"interface": ")" + Hex(52) + R"("}})",
       "hash_source.interface"},
      {"extra instance of 52 bytes",
       R"({"hash_source": {"extra_instances": [")" + Hex(53) + R"(", ")" + Hex(52) + R"("]}})",
       "hash_source.extra_instances[1]"},
      {"unknown top-level key", R"({"flag_wrod": 4})", "flag_wrod"},
      {"unknown key in register", R"({"register": {"valu": 4}})", "valu"},
      {"unknown key in a variable", R"({"variables": [)" + variable + R"(, "stauts": 4}]})",
       "stauts"},
      {"token key in hex", R"({"pcd_fail": {"0x10": 2147483650}})", "0x10"},
      {"token key with leading zero", R"({"pcd_fail": {"016": 2147483650}})", "016"},
      {"token key beyond 32 bits", R"({"pcd_size_out": {"4294967296": 4}})", "4294967296"},
      {"failure forced on a token the platform lacks", R"({"pcd_fail": {"15": 2147483650}})",
       "pcd_fail[\"15\"]: the platform has no token 15"},
      {"size forced on a token the platform lacks", R"({"pcd_size_out": {"0": 4}})",
       "pcd_size_out[\"0\"]: the platform has no token 0"},
      {"the same variable twice",
       R"({"variables": [)" + variable + R"(}, {"name": "X", "guid": ")" + kVbcGuid +
           R"(", "data": ""}, {"name": "VBC", "guid": "{2a4dc6b7-41f5-45dd-b46f-2dd334c1cf65}",
           "data": "01"}]})",
       "variables[2]: \"VBC\" " + kVbcGuid + " is already variables[0]"},
      {"forced status of no name", R"({"pcd_fail": {"16": "EFI_DEVICE_FAILURE"}})",
       "pcd_fail[\"16\"]: \"EFI_DEVICE_FAILURE\" is no status name"},
      {"status name in lower case", R"({"service_status": {"LocatePpi": "efi_not_found"}})",
       "service_status[\"LocatePpi\"]"},
      {"status as a decimal string", R"({"variables": [)" + variable + R"(, "status": "7"}]})",
       "variables[0].status"},
      {"hex string without digits", R"({"flag_word": "0x"})", "flag_word"},
      {"hex string with a sign", R"({"flag_word": "-0x4"})", "flag_word"},
      {"hex string beyond the range", R"({"flag_word": "0x10000"})",
       "flag_word: \"0x10000\" is out of range 0..65535"},
      {"hex string beyond 64 bits", R"({"register": {"value": "0x10000000000000000"}})",
       "register.value"},
      {"negative zero", R"({"flag_word": -0})", "flag_word: -0 carries a sign"},
      {"a name where a number goes", R"({"pool_bytes": "EFI_SUCCESS"})", "pool_bytes"},
      {"unknown NULL interface", R"({"null_interfaces": ["variable", "pci"]})",
       "null_interfaces[1]"},
      {"unknown service", R"({"service_status": {"GetVariables": 4}})", "GetVariables"},
      // A service of the table the harness cannot force, named with what may be.
      {"service no scenario may force", R"({"service_status": {"ReadRegister": 4}})",
       "service_status: unknown service \"ReadRegister\" (known: AllocatePool, GetVariable, "
       "InstallPpi, LocatePpi, NotifyPpi)"},
      {"key given twice", R"({"flag_word": 4, "flag_word": 8})", "flag_word"},
      {"key given twice, nested", R"({"register": {"value": 4, "value": 8}})", "register"},
      {"not an object", R"([{"flag_word": 4}])", "object"},
      {"truncated", R"({"flag_word": 4)", "line 1, column 16"},
      {"truncated on a later line", "{\n  \"variables\": [\n", "line 3"},
      {"empty", "", "line 1"},
      {"deeply nested", R"({"variables": [[[[[[[[[]]]]]]]]]})", "variables[0][0][0][0][0][0]"},
      {"binary garbage",
       std::string("\x7f"
                   "ELF\x01\x01\x01\x00\x00\x00",
                   10),
       "line 1"},
      {"ill-formed UTF-8 in a string", "{\"variables\": [{\"name\": \"\xff\xfe\"}]}", "line 1"},
      {"trailing garbage", R"({"flag_word": 4} x)", "line 1, column 18"},
      // The library would end its input at the NUL and never see the rest.
      {"NUL after the object", std::string("{\"flag_word\": 4}\0{\"flag_word\": 8}", 33),
       "line 1, column 17: a NUL byte"},
      {"NUL on a later line", std::string("{\n \"flag_word\":\0 4}", 19), "line 2, column 14"},
  };
}

class RefusedScenario : public ::testing::TestWithParam<BadInput> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const BadInput &row, std::ostream *os) {
  *os << row.what;
}

TEST_P(RefusedScenario, NamesTheKeyOrPositionOnOneLine) {
  const BadInput &bad = GetParam();
  scenario::ParsedScenario parsed = scenario::ParseScenario(bad.text);
  EXPECT_FALSE(parsed.scenario) << bad.what;
  // A substring check, so the wording around the key may change while the key path or position
  // must survive.
  EXPECT_NE(parsed.error.find(bad.must_name), std::string::npos)
      << bad.what << ": \"" << parsed.error << "\" does not name " << bad.must_name;
  // Holds for input that spans several lines too, so a refusal can be printed as a single line.
  EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
}

// The test name is made from the description, and GoogleTest demands distinct names within a
// suite, so two rows may not share a description.
INSTANTIATE_TEST_SUITE_P(Table, RefusedScenario, ::testing::ValuesIn(BadInputs()),
                         [](const auto &info) { return test::RowName(info.param.what); });

// Numbers as integers or "0x" hex strings, statuses also by name: each
// spelling reads as the integer one does, and what is written back (the
// fuzzer's findings) reads again as the same scenario.
TEST(ScenarioJson, NumbersAndStatusesReadInEverySpelling) {
  // Only the members, without braces: the rows below supply both, unlike those in BadInputs, whose
  // variable text has the opening one.
  const std::string variable = R"("name": "VBC", "guid": ")" + kVbcGuid + R"(", "data": "00")";
  // Pairs one spelling with the same scenario in integers. 0x021C is 2 * 256 + 28 = 540; an error
  // name carries the top bit, so EFI_TIMEOUT, code 18, is 2147483648 + 18 = 2147483666.
  const struct {
    std::string spelt;
    std::string as_integers;
  } cases[] = {
      {R"({"flag_word": "0x021C"})", R"({"flag_word": 540})"},
      {R"({"flag_word": "0xffff"})", R"({"flag_word": 65535})"},
      {R"({"register": {"value": "0XFFFFFFFF"}})", R"({"register": {"value": 4294967295}})"},
      {R"({"pool_bytes": "0x70"})", R"({"pool_bytes": 112})"},
      {R"({"pcd_size_out": {"16": "0x4"}})", R"({"pcd_size_out": {"16": 4}})"},
      {R"({"pcd_fail": {"16": "EFI_DEVICE_ERROR", "26": "0x80000008"}})",
       R"({"pcd_fail": {"16": 2147483655, "26": 2147483656}})"},
      {R"({"pcd_fail": {"5": "EFI_SUCCESS"}})", R"({"pcd_fail": {"5": 0}})"},
      {"{\"variables\": [{" + variable + R"(, "status": "EFI_WARN_BUFFER_TOO_SMALL"}]})",
       "{\"variables\": [{" + variable + R"(, "status": 4}]})"},
      {"{\"variables\": [{" + variable + R"(, "status": "EFI_TIMEOUT"}]})",
       "{\"variables\": [{" + variable + R"(, "status": 2147483666}]})"},
      {R"({"service_status": {"GetVariable": "EFI_NOT_FOUND", "LocatePpi": "0x1"}})",
       R"({"service_status": {"GetVariable": 2147483662, "LocatePpi": 1}})"},
  };
  for (const auto &c : cases) {
    const scenario::ParsedScenario spelt = scenario::ParseScenario(c.spelt);
    const scenario::ParsedScenario plain = scenario::ParseScenario(c.as_integers);
    ASSERT_TRUE(spelt.scenario) << c.spelt << ": " << spelt.error;
    ASSERT_TRUE(plain.scenario) << c.as_integers << ": " << plain.error;
    // Compares whole scenarios, so a spelling that disturbed another field would fail as well.
    EXPECT_EQ(*spelt.scenario, *plain.scenario) << c.spelt;
    const scenario::ParsedScenario again =
        scenario::ParseScenario(scenario::ScenarioToJson(*spelt.scenario));
    ASSERT_TRUE(again.scenario) << again.error;
    EXPECT_EQ(*again.scenario, *spelt.scenario) << c.spelt;
  }
}

// 200,000 distinct variables (14.9 MB, under the file limit) took 30 s
// when each was compared with every one before it; half as many then took
// a quarter of that, and take well under a second now.
TEST(ScenarioJson, AStoreOfManyVariablesReadsInLinearTime) {
  std::string text = R"({"variables": [)";
  // All entries share one GUID and differ in name alone, so none is a duplicate and the search for
  // duplicates has to cover the full store.
  for (int i = 0; i < 100000; ++i) {
    text +=
        fmt::format(R"({}{{"name": "V{}", "guid": "{}", "data": ""}})", i ? "," : "", i, kVbcGuid);
  }
  text += "]}";
  // Guards the premise: a longer text could be refused for its size, and the timing would then say
  // nothing.
  ASSERT_LT(text.size(), scenario::kMaxFileBytes);
  // The clock starts after the text is built, so only the parser is measured.
  const auto start = std::chrono::steady_clock::now();
  const scenario::ParsedScenario parsed = scenario::ParseScenario(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  EXPECT_EQ(parsed.scenario->variables.size(), 100000u);
  // A quarter of the 30 seconds above is 7.5, so on a like machine a return to pairwise comparison
  // would exceed this bound, while a linear read stays far below it.
  EXPECT_LT(seconds, 6.0);
}

TEST(ScenarioJson, AbsentKeysKeepTheDefaultScenario) {
  pei::Scenario expected = scenario::DefaultScenario();
  // Starts from the default and changes the one field the text names, so equality shows that the
  // rest was left alone.
  expected.flag_word = 8;
  scenario::ParsedScenario parsed = scenario::ParseScenario(R"({"flag_word": 8})");
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  EXPECT_EQ(*parsed.scenario, expected);
}

// What a target that cannot express some keys asks of a scenario.
TEST(ScenarioJson, KeysDifferingFromTheDefaultAreNamed) {
  const struct {
    const char *text;
    // The order counts, as vectors are compared: the third row gives hash_source first in its
    // text, yet flag_word comes first in the result.
    std::vector<std::string_view> differing;
  } cases[] = {
      {"{}", {}},
      {R"({"flag_word": 516, "register": {}})", {}}, // the default's own values
      {R"({"hash_source": {"install": "after"}, "flag_word": 8})", {"flag_word", "hash_source"}},
      {R"({"variables": [], "service_status": {"LocatePpi": 4}})", {"variables", "service_status"}},
  };
  for (const auto &c : cases) {
    scenario::ParsedScenario parsed = scenario::ParseScenario(c.text);
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    // Works on the parsed scenario, so a key written with its default value cannot be told from
    // one left out.
    EXPECT_EQ(scenario::KeysDifferingFromDefault(*parsed.scenario), c.differing) << c.text;
  }
}

// Uses values that can be recognised after parsing, many of them at the upper end of their range,
// and mixes letter case in the hex data.
TEST(ScenarioJson, EveryKeyLandsInTheScenario) {
  const std::string text = R"({
    "variables": [{"name": "VBC", "guid": "{2a4dc6b7-41f5-45dd-b46f-2dd334c1cf65}",
                   "data": "C1c2", "status": 2147483655}],
    "variable_service": false, "pcd_service": false,
    "pcd_fail": {"26": 2147483656, "5": 1}, "pcd_size_out": {"16": 4294967295},
    "flag_word": 65535, "fixed_field": "ffffffffffffffffff00",
    "register": {"value": 4294967295},
    "hash_source": {"interface": ")" +
                           Hex(53, "01") + R"(", "install": "after",
                    "extra_instances": [")" +
                           Hex(60, "02") + R"("]},
    "pool_bytes": 1048576,
    "null_interfaces": ["variable", "pcd", "register", "hash_source"],
    "service_status": {"LocatePpi": 4}
  })";
  scenario::ParsedScenario parsed = scenario::ParseScenario(text);
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  const pei::Scenario &s = *parsed.scenario;
  ASSERT_EQ(s.variables.size(), 1u);
  EXPECT_EQ(s.variables[0].name, "VBC");
  // The braces and lower case of the input are gone after formatting, so both spellings mean one
  // GUID.
  EXPECT_EQ(pei::FormatGuid(s.variables[0].guid), kVbcGuid);
  EXPECT_EQ(s.variables[0].data, (std::vector<std::uint8_t>{0xC1, 0xC2}));
  EXPECT_EQ(s.variables[0].status, 0x80000007u);
  EXPECT_FALSE(s.variable_service);
  EXPECT_FALSE(s.pcd_service);
  // The text lists token 26 before 5; the map sorts by token, so the order in the file does not
  // matter.
  EXPECT_EQ(s.pcd_fail, (std::map<std::uint32_t, std::uint32_t>{{5, 1}, {26, 0x80000008}}));
  EXPECT_EQ(s.pcd_size_out, (std::map<std::uint32_t, std::uint64_t>{{16, 0xFFFFFFFF}}));
  EXPECT_EQ(s.flag_word, 0xFFFF);
  EXPECT_EQ(s.fixed_field[0], 0xFF);
  // Index 9 is the last of the ten bytes and the only one that is not FF.
  EXPECT_EQ(s.fixed_field[9], 0x00);
  EXPECT_EQ(s.register_value, 0xFFFFFFFFu);
  ASSERT_TRUE(s.hash_source);
  // 53 bytes are accepted where the refusal table has 52.
  EXPECT_EQ(s.hash_source->interface, std::vector<std::uint8_t>(53, 0x01));
  EXPECT_EQ(s.hash_source->install, pei::InstallTime::After);
  ASSERT_EQ(s.hash_source->extra_instances.size(), 1u);
  EXPECT_EQ(s.hash_source->extra_instances[0], std::vector<std::uint8_t>(60, 0x02));
  // 1048576 is the largest pool accepted; one byte more is among the refusals.
  EXPECT_EQ(s.pool_bytes, 1u << 20);
  EXPECT_EQ(s.null_interfaces.size(), 4u);
  // Compares the full map, so no other service may have picked up a status.
  EXPECT_EQ(s.service_status, (pei::ForcedStatuses{{pei::Service::LocatePpi, 4}}));
}

// Null for register or hash_source removes it, and an empty array leaves no variables. An empty
// object is different: it keeps the default, as the next test checks.
TEST(ScenarioJson, NullAndEmptyMeanAbsent) {
  scenario::ParsedScenario parsed =
      scenario::ParseScenario(R"({"variables": [], "register": null, "hash_source": null})");
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  EXPECT_TRUE(parsed.scenario->variables.empty());
  EXPECT_FALSE(parsed.scenario->register_value);
  EXPECT_FALSE(parsed.scenario->hash_source);
}

// An object given in part is merged with the default: install changes, while the interface bytes
// and the register value stay.
TEST(ScenarioJson, AbsentMembersOfANestedObjectKeepTheDefault) {
  scenario::ParsedScenario parsed =
      scenario::ParseScenario(R"({"hash_source": {"install": "after"}, "register": {}})");
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  // Has to stop the test on failure, since the lines below read through hash_source.
  ASSERT_TRUE(parsed.scenario->hash_source);
  EXPECT_EQ(parsed.scenario->hash_source->install, pei::InstallTime::After);
  EXPECT_EQ(parsed.scenario->hash_source->interface,
            scenario::DefaultScenario().hash_source->interface);
  EXPECT_EQ(parsed.scenario->register_value, scenario::DefaultScenario().register_value);
}

TEST(ScenarioFile, RefusalsStartWithThePath) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // and holds the real path afterwards.
  std::string dir_template = (fs::temp_directory_path() / "scenario_file_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const fs::path bad = dir / "bad.json";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(bad) << R"({"pool_bytes": "lots"})";
  const fs::path good = dir / "good.json";
  std::ofstream(good) << R"({"pool_bytes": 100})";
  // Read, a FIFO without a writer would wait for ever.
  const fs::path fifo = dir / "scenario.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Four ways to fail: bad content, no file, a directory and a FIFO. Only the first gets as far as
  // the parser's own message, which names the key.
  struct Case {
    fs::path path;
    const char *says;
  } cases[] = {
      {bad, "pool_bytes"},
      {dir / "absent.json", "cannot open"},
      {dir, "directory"},
      {fifo, "not a regular file"},
  };
  for (const Case &c : cases) {
    scenario::ParsedScenario parsed = scenario::LoadScenarioFile(c.path.string());
    EXPECT_FALSE(parsed.scenario) << c.path;
    // rfind from 0 tests for a prefix: the path, a colon and a space come before the reason, also
    // when the reason is about a key, as for bad.json.
    EXPECT_EQ(parsed.error.rfind(c.path.string() + ": ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
  }
  // The counterpart to the refusals: a regular file in the same directory loads, so the location
  // is not what made the others fail.
  scenario::ParsedScenario parsed = scenario::LoadScenarioFile(good.string());
  ASSERT_TRUE(parsed.scenario) << parsed.error;
  EXPECT_EQ(parsed.scenario->pool_bytes, 100u);
  // Takes the FIFO and both files away together with the directory, so it has to come after the
  // last load.
  fs::remove_all(dir);
}

} // namespace
