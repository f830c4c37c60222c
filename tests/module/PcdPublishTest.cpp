/*
 * Exercises the wrappers that write PCD tokens: what a pointer write returns, how booleans are
 * passed on, and what happens without a PCD service. Each test owns a HostModule, whose recorded
 * writes and call trace show what reached the service.
 */
#include <gtest/gtest.h>

#include "HostModule.h"
#include "PcdPublish.h"
#include "SecurityConfigTokens.h"

namespace {

struct SetPtrCase {
  const char *name;
  std::optional<EFI_STATUS> forced;
  std::optional<std::uint64_t> size_left; // by the failing service
  UINTN offered;
  bool returns_buffer;
};

class SetPtrTokenReturn : public ::testing::TestWithParam<SetPtrCase> {};

void PrintTo(const SetPtrCase &row, std::ostream *os) {
  *os << row.name;
}

// The result follows the size left after the call, not the status: on failure, 32 left at 32 or
// raised to 40 still returns the buffer, while 32 lowered to 16 returns null. Offering 48 to a
// token of 32 also returns null.
TEST_P(SetPtrTokenReturn, FollowsWhatTheServiceDidWithTheSize) {
  const SetPtrCase &c = GetParam();
  test::HostModule m;
  m.InstallPcd();
  if (c.forced)
    m.foundation.pcd.ForceFailure(TOKEN_CONFIG_DIGEST, *c.forced);
  if (c.size_left)
    m.foundation.pcd.ForceSizeOnFailure(TOKEN_CONFIG_DIGEST, *c.size_left);

  // Larger than the biggest offer, 48, so the service can read all it is promised.
  UINT8 buffer[64] = {1, 2, 3};
  UINTN size = c.offered;
  VOID *result = SetPtrToken(TOKEN_CONFIG_DIGEST, &size, buffer);
  EXPECT_EQ(result, c.returns_buffer ? buffer : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetPtrTokenReturn,
    ::testing::Values(SetPtrCase{"success", {}, {}, 32, true},
                      SetPtrCase{"failure_size_untouched", EFI_DEVICE_ERROR, {}, 32, true},
                      SetPtrCase{"failure_size_enlarged", EFI_DEVICE_ERROR, 40, 32, true},
                      SetPtrCase{"failure_size_reduced", EFI_DEVICE_ERROR, 16, 32, false},
                      // The database itself reports the token's maximum (32).
                      SetPtrCase{"too_large_for_token", {}, {}, 48, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PcdPublish, BooleanTrueReachesTheServiceAsOne) {
  test::HostModule m;
  m.InstallPcd();
  // 0x80 is nonzero but not 1, so passing the raw byte through would be noticed.
  SetBoolToken(TOKEN_FLAG_BIT2_SET, 0x80);
  SetBoolToken(TOKEN_FLAG_BIT2_SET, FALSE);
  ASSERT_EQ(m.writes().size(), 2u);
  EXPECT_EQ(m.writes()[0].value, std::vector<std::uint8_t>{1});
  EXPECT_EQ(m.writes()[1].value, std::vector<std::uint8_t>{0});
}

TEST(PcdPublish, WritesWithoutAServiceAreSkipped) {
  // InstallPcd is left out on purpose.
  test::HostModule m;
  Set8Token(TOKEN_VBC_BYTE0, 7);
  SetBoolToken(TOKEN_FLAG_BIT2_SET, TRUE);
  UINT8 field[10] = {};
  UINTN size = sizeof field;
  EXPECT_EQ(SetPtrToken(TOKEN_FIXED_FIELD, &size, field), nullptr);
  EXPECT_TRUE(m.writes().empty());
}

TEST(PcdPublish, ServiceIsLocatedAfreshForEveryWrite) {
  test::HostModule m;
  m.InstallPcd();
  m.foundation.set_trace_calls(true);
  Set8Token(TOKEN_VBC_BYTE0, 1);
  Set8Token(TOKEN_VBC_BYTE4, 2);
  std::vector<std::string> names;
  for (const pei::ServiceCallEvent &c : pei::ServiceCalls(m.foundation.trace()))
    names.emplace_back(pei::Info(c.service).name);
  // A service pointer kept from the first write would drop the second LocatePpi.
  EXPECT_EQ(names, (std::vector<std::string>{"LocatePpi", "Set8", "LocatePpi", "Set8"}));
}

} // namespace
