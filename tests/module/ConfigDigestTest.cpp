/*
 * Checks that the SHA-256 of a 32-byte field inside a hash source interface is published as a
 * pointer token followed by a ready flag, and what is left of that when the pool, the digest write
 * or the lookup fails. Interface() builds the source bytes, HostModule supplies the services and
 * records token writes, and the tests compare those writes in order. The PCD service is installed
 * before each direct call, so that an empty write list means the code under test chose not to
 * write. The last test runs a whole scenario instead, to cover a source that appears late.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "DefaultScenario.h"
#include "Hex.h"
#include "HostModule.h"
#include "HostTarget.h"
#include "SecurityConfigPei.h"
#include "SecurityConfigTokens.h"

namespace {

// Fills the block with outside, then lays the field over bytes 21 to 52, so the default size of 53
// ends exactly with the field. A smaller size would write past the vector. Sums are cut to 8 bits:
// start 0xFF with step 0 gives 32 bytes of 0xFF.
std::vector<std::uint8_t> Interface(std::uint8_t outside, std::uint8_t field_start,
                                    std::uint8_t field_step, std::size_t size = 53) {
  std::vector<std::uint8_t> bytes(size, outside);
  for (unsigned i = 0; i < 32; ++i)
    bytes[21 + i] = static_cast<std::uint8_t>(field_start + i * field_step);
  return bytes;
}

// Expected digests computed with Python's hashlib over the 32-byte field.
struct DigestCase {
  const char *name;
  std::vector<std::uint8_t> interface;
  const char *sha256;
};

const std::vector<DigestCase> &DigestCases() {
  // The two counting rows share one digest though their surroundings and sizes (200 and 53)
  // differ, so hashing a byte outside the field would fail at least one of them.
  static const std::vector<DigestCase> cases = {
      {"zero_field", Interface(0xEE, 0, 0),
       "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"},
      {"erased_field", Interface(0x00, 0xFF, 0),
       "af9613760f72635fbdb44a5a0a63c39f12af30f950a6ee5c971be188e89c4051"},
      {"counting_field", Interface(0xA5, 0, 1, 200),
       "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd"},
      {"counting_field_other_surroundings", Interface(0x5A, 0, 1),
       "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd"},
  };
  return cases;
}

class DigestOfField : public ::testing::TestWithParam<DigestCase> {};

// GoogleTest finds this by argument-dependent lookup and prints a row by its name.
void PrintTo(const DigestCase &row, std::ostream *os) {
  *os << row.name;
}

TEST_P(DigestOfField, IsSha256OfTheThirtyTwoBytesAtOffset21) {
  test::HostModule m;
  m.InstallPcd();
  HASH_SOURCE_PPI *source = m.InstallHashSource(GetParam().interface);
  EXPECT_EQ(PublishConfigDigest(source), EFI_SUCCESS);

  ASSERT_EQ(m.writes().size(), 2u);
  const pei::PcdCall &digest = m.writes()[0];
  EXPECT_EQ(digest.token, TOKEN_CONFIG_DIGEST);
  EXPECT_EQ(digest.op, pei::PcdOp::SetPtr);
  EXPECT_EQ(digest.size_offered, 32u);
  EXPECT_EQ(pei::ToHex(digest.value), GetParam().sha256);
  EXPECT_EQ(m.writes()[1].token, TOKEN_CONFIG_DIGEST_READY);
  EXPECT_EQ(m.writes()[1].value, std::vector<std::uint8_t>{1});
  EXPECT_EQ(m.foundation.pool.used(), 112u);
}

INSTANTIATE_TEST_SUITE_P(Fields, DigestOfField, ::testing::ValuesIn(DigestCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The first context is not given back: 112 bytes per publication make 224 after two, and each adds
// a digest and a ready write.
TEST(ConfigDigest, EachPublicationTakesAFreshContextFromThePool) {
  test::HostModule m;
  m.InstallPcd();
  HASH_SOURCE_PPI *source = m.InstallHashSource(Interface(0, 0, 1));
  PublishConfigDigest(source);
  PublishConfigDigest(source);
  EXPECT_EQ(m.foundation.pool.used(), 224u);
  EXPECT_EQ(m.writes().size(), 4u);
}

TEST(ConfigDigest, ExhaustedPoolPublishesNeitherDigestNorReady) {
  // One byte less than the 112 a publication needs. The call still returns success, so only the
  // empty write list shows the failure.
  test::HostModule m(111);
  m.InstallPcd();
  HASH_SOURCE_PPI *source = m.InstallHashSource(Interface(0, 0, 1));
  EXPECT_EQ(PublishConfigDigest(source), EFI_SUCCESS);
  EXPECT_TRUE(m.writes().empty());
}

TEST(ConfigDigest, ReadyIsSetEvenWhenTheDigestWriteFails) {
  test::HostModule m;
  m.InstallPcd();
  m.foundation.pcd.ForceFailure(TOKEN_CONFIG_DIGEST, EFI_DEVICE_ERROR);
  PublishConfigDigest(m.InstallHashSource(Interface(0, 0, 1)));
  ASSERT_EQ(m.writes().size(), 2u);
  // A forced failure is still recorded as a write, which is why two entries are expected.
  EXPECT_EQ(m.writes()[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(m.foundation.pcd.ChangedTokens().at(TOKEN_CONFIG_DIGEST_READY).bytes,
            std::vector<std::uint8_t>{1});
}

TEST(HashSourceNotify, HashesInstanceZeroWhateverInterfaceItIsHanded) {
  test::HostModule m;
  m.InstallPcd();
  m.InstallHashSource(Interface(0, 0, 1));
  // Its field is all zeros, so hashing the interface passed in would give the zero_field digest
  // and not the counting one expected below.
  HASH_SOURCE_PPI *second = m.InstallHashSource(Interface(0, 0, 0));

  EXPECT_EQ(HashSourceNotify(m.target.services(), nullptr, second), EFI_SUCCESS);
  ASSERT_FALSE(m.writes().empty());
  EXPECT_EQ(pei::ToHex(m.writes()[0].value),
            "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

TEST(HashSourceNotify, WritesNothingWhenNoInstanceCanBeFound) {
  test::HostModule m;
  m.InstallPcd();
  std::vector<std::uint8_t> bytes = Interface(0, 0, 1);
  EXPECT_EQ(HashSourceNotify(m.target.services(), nullptr, bytes.data()), EFI_SUCCESS);
  m.Install(HASH_SOURCE_PPI_GUID, 0); // found, but without an interface
  EXPECT_EQ(HashSourceNotify(m.target.services(), nullptr, bytes.data()), EFI_SUCCESS);
  EXPECT_TRUE(m.writes().empty());
  // No context was taken in either case, so the lookup is settled before the pool is touched.
  EXPECT_EQ(m.foundation.pool.used(), 0u);
}

TEST(HashSourceNotify, LateInstallationPublishesDigestThenReady) {
  pei::Scenario s = scenario::DefaultScenario();
  s.hash_source->install = pei::InstallTime::After;
  host::HostTarget target;
  pei::Report r = pei::RunScenario(s, target);

  EXPECT_TRUE(r.notify_registered);
  std::vector<std::pair<pei::Phase, std::uint64_t>> tail;
  for (const auto &w : r.writes) {
    if (w.token == TOKEN_CONFIG_DIGEST || w.token == TOKEN_CONFIG_DIGEST_READY) {
      tail.emplace_back(w.phase, w.token);
    }
  }
  using P = pei::Phase;
  // The entry phase writes ready with no digest before it; the notification then adds the digest
  // and a second ready write.
  EXPECT_EQ(tail,
            (std::vector<std::pair<P, std::uint64_t>>{{P::Entry, TOKEN_CONFIG_DIGEST_READY},
                                                      {P::Notify, TOKEN_CONFIG_DIGEST},
                                                      {P::Notify, TOKEN_CONFIG_DIGEST_READY}}));
  EXPECT_EQ(pei::ToHex(r.tokens.at(TOKEN_CONFIG_DIGEST).bytes),
            "540f38ddbc8623e538b3468ac06721fefda86a297299b550bac753519dd084e5");
  EXPECT_EQ(r.tokens.at(TOKEN_CONFIG_DIGEST_READY).bytes, std::vector<std::uint8_t>{1});
}

} // namespace
