// The module profile is what every engine, the OVMF flash unit and the
// fuzzer believe of the module: it must agree with the platform's token
// table and with what the module's own build does on the default platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DefaultScenario.h"
#include "Guid.h"
#include "HostTarget.h"
#include "ModuleProfile.h"
#include "PlatformTokens.h"

namespace {

using pei::Service;
using pei::TokenKind;
namespace profile = pei::profile;

// Gives the call of the first row for the token. An unlisted token yields nullopt, which equals no
// Service, so the comparisons below fail instead of passing by accident.
std::optional<Service> OpOf(std::uint32_t token) {
  for (const profile::TokenWrite &w : profile::kTokenWrites) {
    if (w.token == token)
      return w.op;
  }
  return std::nullopt;
}

// The two loops check both directions: each platform token is in the profile with the right call,
// and each profile token is in the platform table. A token kind without a row in call_of makes
// at() throw, which fails the test.
TEST(ModuleProfile, WritesExactlyThePlatformsTokensWithTheCallTheirKindTakes) {
  const std::map<TokenKind, Service> call_of = {{TokenKind::Uint8, Service::Set8},
                                                {TokenKind::Boolean, Service::SetBool},
                                                {TokenKind::Pointer, Service::SetPtr}};
  for (const pei::TokenSpec &spec : pei::PlatformTokenTable()) {
    EXPECT_EQ(OpOf(spec.number), call_of.at(spec.kind)) << "token " << spec.number;
  }
  for (const profile::TokenWrite &w : profile::kTokenWrites)
    EXPECT_NE(pei::FindPlatformToken(w.token), nullptr) << "token " << w.token;
}

TEST(ModuleProfile, PublishedBuffersAndBytesFitTheirTokens) {
  for (const profile::PublishedBuffer &b : profile::kPublishedBuffers) {
    const pei::TokenSpec *spec = pei::FindPlatformToken(b.token);
    // Must stop the test here, as spec is dereferenced below.
    ASSERT_NE(spec, nullptr) << "token " << b.token;
    EXPECT_EQ(OpOf(b.token), Service::SetPtr) << "token " << b.token;
    // Equality, not just an upper bound: a published buffer fills its token completely.
    EXPECT_EQ(b.size, spec->max_size) << "token " << b.token;
  }
  // Each 8-bit token comes from one byte of one variable, inside its buffer.
  std::map<std::uint32_t, int> sources;
  for (const profile::VariableRead &v : profile::kVariableReads) {
    for (const profile::PublishedByte &b : v.bytes) {
      ++sources[b.token];
      EXPECT_LT(b.offset, v.buffer_size) << profile::NameUtf8(v);
    }
  }
  // An 8-bit token with no source gets a zero count from operator[] and fails against 1. Tokens
  // written by another call must not appear among the variable bytes at all.
  for (const profile::TokenWrite &w : profile::kTokenWrites) {
    if (w.op == Service::Set8)
      EXPECT_EQ(sources[w.token], 1) << "token " << w.token;
    else
      EXPECT_EQ(sources.count(w.token), 0u) << "token " << w.token;
  }
}

// On the default platform the module writes every token it can write, so
// its writes show each token's call, and the variables' bytes (each one
// distinct in the default scenario) show which offset feeds which token.
TEST(ModuleProfile, AgreesWithWhatTheModuleWritesOnTheDefaultPlatform) {
  const pei::Scenario s = scenario::DefaultScenario();
  host::HostTarget target;
  const pei::Report r = pei::RunScenario(s, target);

  std::vector<std::pair<std::uint32_t, Service>> written;
  for (const pei::PcdCall &w : r.writes)
    written.emplace_back(static_cast<std::uint32_t>(w.token), w.op);
  // Repeated writes of a token by the same call collapse into one pair, while a token written by
  // two different calls keeps two and fails the comparison.
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  // Left unsorted, so the comparison also requires kTokenWrites to be in ascending token order
  // without duplicates.
  std::vector<std::pair<std::uint32_t, Service>> profiled;
  for (const profile::TokenWrite &w : profile::kTokenWrites)
    profiled.emplace_back(w.token, w.op);
  EXPECT_EQ(written, profiled);

  // Unlike the pairs above, these lists keep the order of the writes and any repeats, so a byte
  // token written twice would fail.
  std::vector<std::uint32_t> byte_order, profiled_order;
  for (const pei::PcdCall &w : r.writes) {
    if (w.op == Service::Set8)
      byte_order.push_back(static_cast<std::uint32_t>(w.token));
  }
  for (const profile::VariableRead &v : profile::kVariableReads) {
    const std::string name = profile::NameUtf8(v);
    // Name and GUID must both match, since a UEFI variable is identified by the pair.
    auto held = std::find_if(s.variables.begin(), s.variables.end(), [&](const auto &sv) {
      return sv.name == name && pei::SameGuid(sv.guid, v.guid);
    });
    // Guards the dereferences of held; the offset and token checks in the loop likewise guard the
    // indexing and the at() that follow them.
    ASSERT_NE(held, s.variables.end()) << name << " is not in the default scenario";
    // The variable may be shorter than its buffer, so each offset is checked again below against
    // the data really held.
    EXPECT_LE(held->data.size(), v.buffer_size) << name;
    for (const profile::PublishedByte &b : v.bytes) {
      profiled_order.push_back(b.token);
      ASSERT_LT(b.offset, held->data.size()) << name;
      ASSERT_TRUE(r.tokens.count(b.token)) << "token " << b.token;
      EXPECT_EQ(r.tokens.at(b.token).bytes, std::vector<std::uint8_t>{held->data[b.offset]})
          << name << " byte " << b.offset << " to token " << b.token;
    }
  }
  EXPECT_EQ(byte_order, profiled_order) << "the variables' bytes are written in profile order";

  for (const profile::PublishedBuffer &b : profile::kPublishedBuffers) {
    ASSERT_TRUE(r.tokens.count(b.token)) << "token " << b.token;
    EXPECT_EQ(r.tokens.at(b.token).bytes.size(), b.size) << "token " << b.token;
  }
}

// Each location is probed one byte before, at its first and last byte, and one past the end. The
// flag word thus spans 2 bytes (+0 and +1) and the fixed field 10 (+0 to +9); only bytes after the
// first carry an offset in the name.
TEST(ModuleProfile, NamesEachByteOfALocationAndNothingBesideIt) {
  const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
      {profile::kFlagWord.address - 1, std::nullopt},
      {profile::kFlagWord.address, "FLAG_WORD_ADDRESS"},
      {profile::kFlagWord.address + 1, "FLAG_WORD_ADDRESS+1"},
      {profile::kFlagWord.address + 2, std::nullopt},
      {profile::kFixedField.address - 1, std::nullopt},
      {profile::kFixedField.address, "FIXED_FIELD_ADDRESS"},
      {profile::kFixedField.address + 9, "FIXED_FIELD_ADDRESS+9"},
      {profile::kFixedField.address + 10, std::nullopt},
  };
  for (const auto &[address, name] : cases)
    EXPECT_EQ(profile::FlashLocationName(address), name) << std::hex << address;
}

} // namespace
