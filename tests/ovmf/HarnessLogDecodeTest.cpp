// The harness's log lines become the report every target gives.
#include <gtest/gtest.h>

#include "HarnessLogDecode.h"

namespace {

using ovmf::DecodeHarnessLog;

// The hash source's GUID as the harness logs it: its 16 bytes in memory order.
constexpr const char *kHashSourceBytes = "e99c7ced12590748ec902218bc7bfc6c";

// Log numbers are hexadecimal without a prefix: token=13 becomes 19 and size=b becomes 11. The
// writes keep the order of their lines, whatever their phase, so the notify write stays between
// two entry writes.
TEST(HarnessLogDecode, WritesOfEachKindInOrder) {
  const auto run = DecodeHarnessLog(
      "scp: entry services=ef0 handle=820000\n"
      "scp: write phase=entry op=Set8 token=13 value=1f status=0\n"
      "scp: write phase=entry op=SetBool token=5 value=1 status=80000002\n"
      "scp: write phase=notify op=SetPtr token=10 size=b left=a status=80000002 bytes="
      "0102030405060708090a0b\n"
      "scp: write phase=entry op=SetPtr token=10 size=0 status=80000002\n");
  // An ASSERT, because the checks below index w[0] to w[3] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(run.report.writes.size(), 4u);
  const auto &w = run.report.writes;
  EXPECT_EQ(w[0].token, 19u);
  EXPECT_EQ(w[0].op, pei::PcdOp::Set8);
  EXPECT_EQ(w[0].value, std::vector<std::uint8_t>{0x1f});
  // The Set8 line has no size field, so the decoder supplies the one byte that the operation
  // implies.
  EXPECT_EQ(w[0].size_offered, 1u);
  EXPECT_EQ(w[1].op, pei::PcdOp::SetBool);
  EXPECT_EQ(w[1].status, 0x80000002u);
  EXPECT_EQ(w[2].phase, pei::Phase::Notify);
  EXPECT_EQ(w[2].size_offered, 11u);
  EXPECT_EQ(w[2].value.size(), 11u);
  EXPECT_TRUE(w[3].value.empty()); // no buffer: nothing logged, nothing read
  EXPECT_TRUE(run.report.violations.empty());
}

// Each row feeds a short log through the decoder and checks four flags and the number of
// violations, so a row also fails when a line sets a flag it should leave alone.
TEST(HarnessLogDecode, OutcomeLines) {
  struct Case {
    const char *name;
    std::string log;
    bool ended, dispatched, announced, notify_registered;
    std::size_t violations;
  };
  // This row and the next one log the same flags and differ in the GUID alone, so the GUID decides
  // whether notify_registered is set.
  const std::string hash =
      std::string("scp: notify-registered flags=80000020 guid=") + kHashSourceBytes + "\n";
  // An announcement counts only with ppi=0. A line needs its newline to count: the cut-off end
  // marker leaves both ended and dispatched false, though its text reads dispatched=1. A bad
  // number or an unknown operation adds one violation.
  const Case cases[] = {
      {"dispatched and ended", "scp: entry services=1\nscp: end dispatched=1\n", true, true, false,
       false, 0},
      {"announced without interface", "scp: announced ppi=0\nscp: end dispatched=0\n", true, false,
       true, false, 0},
      {"announced with an interface", "scp: announced ppi=1234\n", false, false, false, false, 0},
      {"notification on the hash source", hash, false, false, false, true, 0},
      {"notification on another GUID",
       "scp: notify-registered flags=80000020 guid=00000000000000000000000000000000\n", false,
       false, false, false, 0},
      {"end marker cut off", "scp: end dispatched=1", false, false, false, false, 0},
      {"harness fault", "scp: fault no scenario in fw_cfg\n", false, false, false, false, 1},
      {"services mismatch", "scp: services-mismatch service=ReadRegister got=10 want=20\n", false,
       false, false, false, 1},
      {"garbled write", "scp: write phase=entry op=Set8 token=zz value=1 status=0\n", false, false,
       false, false, 1},
      {"unknown write op", "scp: write phase=entry op=Set16 token=5 value=1 status=0\n", false,
       false, false, false, 1},
      {"other firmware output is ignored", "PlatformPei: hello\nscp:nothing\n", false, false, false,
       false, 0},
  };
  for (const Case &c : cases) {
    const auto run = DecodeHarnessLog(c.log);
    EXPECT_EQ(run.ended, c.ended) << c.name;
    EXPECT_EQ(run.dispatched, c.dispatched) << c.name;
    EXPECT_EQ(run.report.announced, c.announced) << c.name;
    EXPECT_EQ(run.report.notify_registered, c.notify_registered) << c.name;
    EXPECT_EQ(run.report.violations.size(), c.violations) << c.name;
  }
}

TEST(HarnessLogDecode, MismatchReadsAsTheModelSaysIt) {
  const auto run = DecodeHarnessLog("scp: services-mismatch service=ReadRegister got=10 want=20\n");
  ASSERT_EQ(run.report.violations.size(), 1u);
  // The logged got and want values are hexadecimal and come back with a 0x prefix, got first.
  EXPECT_EQ(run.report.violations[0],
            "ReadRegister called with services table pointer 0x10, not 0x20");
}

// Token lines carry no kind, so the decoder has to find it by number: 10 is token 16, a pointer,
// and 5 is a Boolean.
TEST(HarnessLogDecode, TokensStatusAndMetrics) {
  const auto run = DecodeHarnessLog("scp: loaded base=eef3000 size=6500 entry=eef3240\n"
                                    "scp: returned status=80000003\n"
                                    "scp: token token=10 bytes=53434647010203040506\n"
                                    "scp: token token=5 bytes=01\n"
                                    "scp: pool-used bytes=70\n");
  EXPECT_EQ(run.report.status, 0x80000003u);
  EXPECT_TRUE(run.returned);
  // A "returned" line cut off mid-write is no return.
  EXPECT_FALSE(DecodeHarnessLog("scp: entry\nscp: returned status=0").returned);
  // The count is asserted first, since at() throws when a token is missing.
  ASSERT_EQ(run.report.tokens.size(), 2u);
  EXPECT_EQ(run.report.tokens.at(16).kind, pei::TokenKind::Pointer);
  EXPECT_EQ(run.report.tokens.at(16).bytes.size(), 10u);
  EXPECT_EQ(run.report.tokens.at(5).kind, pei::TokenKind::Boolean);
  ASSERT_TRUE(run.report.metrics);
  // Hexadecimal again: bytes=70 is 7 * 16 = 112.
  EXPECT_EQ(run.report.metrics->pool_bytes, 112u);
  EXPECT_EQ(run.report.metrics->load_address, 0xeef3000u);
  // No line of this log reports stack use, and the metrics say so instead of passing off a zero as
  // a measurement.
  EXPECT_FALSE(run.report.metrics->stack_measured);
}

TEST(HarnessLogDecode, TokenOutsideThePlatformTableIsAFault) {
  // Hexadecimal 63 is token 99. Its bytes are well formed, so the number alone makes the line a
  // violation, and no token entry is kept.
  const auto run = DecodeHarnessLog("scp: token token=63 bytes=01\n");
  EXPECT_TRUE(run.report.tokens.empty());
  EXPECT_EQ(run.report.violations.size(), 1u);
}

} // namespace
