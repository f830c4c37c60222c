// The oracle against expectations written by hand from the token table and
// the sequence, one row per edge the module's behaviour turns on. The
// digest is the one Python's hashlib gives for the default interface.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>

#include "DefaultScenario.h"
#include "Guid/SecurityConfigVariables.h"
#include "Judge.h"
#include "Oracle.h"

namespace {

constexpr const char *kDefaultDigest =
    "540f38ddbc8623e538b3468ac06721fefda86a297299b550bac753519dd084e5";

struct OracleCase {
  const char *name;
  std::function<void(pei::Scenario &)> change;
  // The writes, in order, as DescribeWrite shows them; "..." stands for the
  // default scenario's variable writes (19, 20, 21, 24, 22, 23).
  std::vector<std::string> writes;
  // A row that hashes during entry and announces itself can leave out the three members from here
  // on. Even the row without a PCD service does: nothing is written there, but the hash still
  // takes its pool bytes.
  bool announced = true;
  bool notify_registered = false;
  // One hash costs 112 bytes: a row with 111 bytes available expects 0, and the row with 224
  // available expects room for two.
  std::uint64_t pool_bytes = 112;
};

// The first four writes depend on the scenario's first variable and the last two on its second,
// which is why a row that spoils one variable loses just its own group. Token 24 comes before 22
// and 23, so the order is not numeric.
const std::vector<std::string> kVariableWrites = {"entry Set8 19=0x1f", "entry Set8 20=0x94",
                                                  "entry Set8 21=0x88", "entry Set8 24=0x8e",
                                                  "entry Set8 22=0xa0", "entry Set8 23=0xa4"};
const std::string kField = "entry SetPtr 16=[10]53434647010203040506";
const std::string kDigest = fmt::format("entry SetPtr 26=[32]{}", kDefaultDigest);

pei::ScenarioVariable &Config(pei::Scenario &s) {
  return s.variables[0];
}

std::vector<OracleCase> Cases() {
  using S = pei::Scenario;
  // The flag rows together show the rule: token 17 is the opposite of token 5, and token 14 is
  // FALSE as soon as 0x0008 or 0x0010 is set, in which case token 12 is not written at all. The
  // word 0x0204 has neither bit, so 14 is TRUE and 12 is written.
  const std::vector<std::string> flags_0204 = {"entry SetBool 5=TRUE", "entry SetBool 17=FALSE",
                                               "entry SetBool 14=TRUE", "entry SetBool 12=FALSE"};
  // Builds the list for a run that does everything at entry: the variable writes as a placeholder,
  // the flags, the pointer for token 16, the register result and the digest. An empty reg drops
  // the write of token 25, for scenarios where the register cannot be read.
  auto tail = [&](std::vector<std::string> flags, std::string reg = "entry SetBool 25=TRUE") {
    std::vector<std::string> w = {"..."};
    w.insert(w.end(), flags.begin(), flags.end());
    w.push_back(kField);
    if (!reg.empty())
      w.push_back(reg);
    // Token 27 goes FALSE before the digest pointer is written and TRUE after it, so the order of
    // these three matters as much as their values.
    for (std::string t :
         {std::string("entry SetBool 27=FALSE"), kDigest, std::string("entry SetBool 27=TRUE")})
      w.push_back(t);
    return w;
  };
  // Boundary values carry most rows. 0xFB has bit 2 clear and the other low bits set, and
  // 0xFFFFFF00 has a low byte of zero; both give FALSE. A first variable of 139 bytes still fits
  // its buffer, and 140 bytes no longer do.
  return {
      {"default", [](S &) {}, tail(flags_0204)},
      {"flag_word_0000", [](S &s) { s.flag_word = 0; },
       tail({"entry SetBool 5=FALSE", "entry SetBool 17=TRUE", "entry SetBool 14=TRUE",
             "entry SetBool 12=FALSE"})},
      {"flag_word_0008_leaves_12", [](S &s) { s.flag_word = 0x0008; },
       tail({"entry SetBool 5=FALSE", "entry SetBool 17=TRUE", "entry SetBool 14=FALSE"})},
      {"flag_word_0010_leaves_12", [](S &s) { s.flag_word = 0x0010; },
       tail({"entry SetBool 5=FALSE", "entry SetBool 17=TRUE", "entry SetBool 14=FALSE"})},
      {"flag_word_021c", [](S &s) { s.flag_word = 0x021C; },
       tail({"entry SetBool 5=TRUE", "entry SetBool 17=FALSE", "entry SetBool 14=FALSE"})},
      {"register_fb_is_false", [](S &s) { s.register_value = 0xFB; },
       tail(flags_0204, "entry SetBool 25=FALSE")},
      {"register_uses_the_low_byte_only", [](S &s) { s.register_value = 0xFFFFFF00u | 0x400; },
       tail(flags_0204, "entry SetBool 25=FALSE")},
      {"no_register_service", [](S &s) { s.register_value.reset(); }, tail(flags_0204, "")},
      {"register_without_interface",
       [](S &s) { s.null_interfaces.insert(pei::NullablePpi::Register); }, tail(flags_0204, "")},
      {"config_larger_than_its_buffer", [](S &s) { Config(s).data.resize(140); },
       [&] {
         // Without the first variable just tokens 22 and 23 remain of the placeholder. The test
         // expands an element equal to "..." into all six writes, so a partial group has to be
         // written out literally.
         auto w = tail(flags_0204);
         w[0] = "entry Set8 22=0xa0";
         w.insert(w.begin() + 1, "entry Set8 23=0xa4");
         return w;
       }()},
      {"config_exactly_its_buffer", [](S &s) { Config(s).data.resize(139); }, tail(flags_0204)},
      {"config_too_short_for_byte_49", [](S &s) { Config(s).data.resize(49); },
       [&] {
         // With 49 bytes the last offset is 48, so byte 49 is missing. That costs the write of
         // token 20 alone; the others from the same variable stay.
         auto w = tail(flags_0204);
         w.erase(w.begin());
         w.insert(w.begin(), {"entry Set8 19=0x1f", "entry Set8 21=0x88", "entry Set8 24=0x8e",
                              "entry Set8 22=0xa0", "entry Set8 23=0xa4"});
         return w;
       }()},
      {"warning_status_still_delivers", [](S &s) { Config(s).status = 4; }, tail(flags_0204)},
      {"error_status_delivers_nothing",
       [](S &s) {
         // An EFI error has the top bit set, unlike the status 4 of the row above, which is a
         // warning and still delivers. This silences the first variable and the next line the
         // second, so the whole placeholder is erased from the expected list.
         Config(s).status = EFI_DEVICE_ERROR;
         s.variables[1].guid = SECURITY_CONFIG_VARIABLE_GUID; // VBC under the wrong GUID
       },
       [&] {
         auto w = tail(flags_0204);
         w.erase(w.begin());
         return w;
       }()},
      {"no_variable_service", [](S &s) { s.variable_service = false; },
       [&] {
         auto w = tail(flags_0204);
         w.erase(w.begin());
         return w;
       }()},
      {"hash_source_late",
       [](S &s) { s.hash_source->install = pei::InstallTime::After; },
       {"...", flags_0204[0], flags_0204[1], flags_0204[2], flags_0204[3], kField,
        "entry SetBool 25=TRUE", "entry SetBool 27=FALSE",
        fmt::format("notify SetPtr 26=[32]{}", kDefaultDigest), "notify SetBool 27=TRUE"},
       true,
       true},
      {"hash_source_never",
       [](S &s) { s.hash_source.reset(); },
       {"...", flags_0204[0], flags_0204[1], flags_0204[2], flags_0204[3], kField,
        "entry SetBool 25=TRUE", "entry SetBool 27=FALSE"},
       true,
       true,
       0},
      {"late_with_two_extra_instances_and_room_for_two_contexts",
       [](S &s) {
         // The source and its two extras make three instances, but 224 bytes hold two contexts of
         // 112. Two pairs of digest and ready writes are expected, made in the notify phase and
         // not at entry, and both carry the default digest.
         s.hash_source->install = pei::InstallTime::After;
         s.hash_source->extra_instances = {std::vector<std::uint8_t>(53, 0),
                                           std::vector<std::uint8_t>(60, 1)};
         s.pool_bytes = 224;
       },
       {"...", flags_0204[0], flags_0204[1], flags_0204[2], flags_0204[3], kField,
        "entry SetBool 25=TRUE", "entry SetBool 27=FALSE",
        fmt::format("notify SetPtr 26=[32]{}", kDefaultDigest), "notify SetBool 27=TRUE",
        fmt::format("notify SetPtr 26=[32]{}", kDefaultDigest), "notify SetBool 27=TRUE"},
       true,
       true,
       224},
      {"pool_one_byte_short",
       [](S &s) { s.pool_bytes = 111; },
       {"...", flags_0204[0], flags_0204[1], flags_0204[2], flags_0204[3], kField,
        "entry SetBool 25=TRUE", "entry SetBool 27=FALSE"},
       true,
       false,
       0},
      {"failing_digest_write_still_sets_ready", [](S &s) { s.pcd_fail[26] = EFI_DEVICE_ERROR; },
       [&] {
         auto w = tail(flags_0204);
         // The list ends with 27=FALSE, the digest, 27=TRUE, so size() - 2 is the digest. A
         // refused write stays in the list with its status appended, and the ready write still
         // follows it.
         w[w.size() - 2] += " -> 0x80000007";
         return w;
       }()},
      {"failed_install_is_no_announcement",
       [](S &s) { s.service_status[pei::Service::InstallPpi] = EFI_OUT_OF_RESOURCES; },
       tail(flags_0204), false},
      {"failing_lookups_write_nothing",
       [](S &s) { s.service_status[pei::Service::LocatePpi] = EFI_NOT_READY; },
       {},
       true,
       true,
       0},
      {"no_pcd_service_writes_nothing_but_hashes", [](S &s) { s.pcd_service = false; }, {}},
  };
}

class OracleRow : public ::testing::TestWithParam<OracleCase> {};

void PrintTo(const OracleCase &row, std::ostream *os) {
  *os << row.name;
}

TEST_P(OracleRow, ExpectsTheWritesOfTheSequence) {
  const OracleCase &c = GetParam();
  pei::Scenario s = scenario::DefaultScenario();
  c.change(s);
  const fuzz::Expectation e = fuzz::Expect(s);

  std::vector<std::string> want;
  // Comparing descriptions and not PcdCall values lets a mismatch print as readable text, phase
  // and failure status included.
  for (const std::string &w : c.writes) {
    if (w == "...")
      want.insert(want.end(), kVariableWrites.begin(), kVariableWrites.end());
    else
      want.push_back(w);
  }
  std::vector<std::string> got;
  for (const pei::PcdCall &w : e.writes)
    got.push_back(fuzz::DescribeWrite(w));
  EXPECT_EQ(got, want);
  // Success is expected in every row, also where lookups fail, the pool is short or the install is
  // refused: such failures show in the writes and flags, not in the entry status.
  EXPECT_EQ(e.status, EFI_SUCCESS);
  EXPECT_EQ(e.announced, c.announced);
  EXPECT_EQ(e.notify_registered, c.notify_registered);
  EXPECT_EQ(e.pool_bytes, c.pool_bytes);
}

INSTANTIATE_TEST_SUITE_P(Sequence, OracleRow, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Oracle, FinalTokensKeepTheLastSuccessfulWriteOnly) {
  pei::Scenario s = scenario::DefaultScenario();
  // An entry in pcd_fail holds the write back whatever status it carries. With EFI_SUCCESS the
  // caller sees no error, yet token 27 must be missing from the final tokens, just as token 19 is
  // after a real error.
  s.pcd_fail[27] = EFI_SUCCESS; // answered, but not applied
  s.pcd_fail[19] = EFI_WRITE_PROTECTED;
  const fuzz::Expectation e = fuzz::Expect(s);
  EXPECT_FALSE(e.tokens.count(27));
  EXPECT_FALSE(e.tokens.count(19));
  // Token 12 is written as FALSE by default. It must still be present, because a token holding a
  // false value differs from one that was not written.
  EXPECT_FALSE(e.tokens.count(12) == 0);
  EXPECT_EQ(e.tokens.at(16).kind, pei::TokenKind::Pointer);
  EXPECT_EQ(e.tokens.at(20).bytes, std::vector<std::uint8_t>{0x94});
}

} // namespace
