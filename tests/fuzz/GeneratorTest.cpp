// The generator is the fuzzer's reach: a case must be the same wherever it
// is replayed, and a campaign must keep reaching every edge the module's
// behaviour turns on.
#include <gtest/gtest.h>

#include <functional>
#include <openssl/evp.h>

#include "Guid/SecurityConfigVariables.h"
#include "ScenarioGenerator.h"
#include "ScenarioJson.h"

namespace {

// Checks scenario generation from two sources, a seeded generator and a raw byte buffer. Scenarios
// are compared as JSON text, directly or through the short SHA-256 fingerprint made here, so a
// change in the serialiser shows up as well as one in the generator. The last test runs a table of
// named predicates over one fixed campaign and reports the ones no case satisfied.
std::string Fingerprint(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  // Six digest bytes give twelve hex digits, high nibble first: a byte 0x6d becomes "6d".
  for (unsigned i = 0; i < 6; ++i)
    out += "0123456789abcdef"[digest[i] >> 4], out += "0123456789abcdef"[digest[i] & 15];
  return out;
}

TEST(ScenarioGenerator, ACaseDependsOnlyOnSeedAndIndex) {
  const fuzz::ScenarioGenerator a(42), b(42), other(43);
  EXPECT_EQ(scenario::ScenarioToJson(a.Case(7)), scenario::ScenarioToJson(b.Case(7)));
  b.Case(6); // no state carried from case to case
  EXPECT_EQ(scenario::ScenarioToJson(a.Case(7)), scenario::ScenarioToJson(b.Case(7)));
  EXPECT_NE(scenario::ScenarioToJson(a.Case(7)), scenario::ScenarioToJson(a.Case(8)));
  EXPECT_NE(scenario::ScenarioToJson(a.Case(7)), scenario::ScenarioToJson(other.Case(7)));
}

// Findings are named by seed and case; these pin the cases themselves, so
// that a finding saved on one machine names the same scenario on another.
// A deliberate change of the generator or of the file format updates them.
TEST(ScenarioGenerator, CasesOfAFixedSeedAreStable) {
  const fuzz::ScenarioGenerator g(1);
  std::vector<std::string> prints;
  for (std::uint64_t i : {0, 1, 1000})
    prints.push_back(Fingerprint(scenario::ScenarioToJson(g.Case(i))));
  EXPECT_EQ(prints, (std::vector<std::string>{"6d8c846a7722", "e0d443db8163", "349447acf18d"}));
}

TEST(ScenarioGenerator, ShortFuzzerInputsStillDecode) {
  // Size 0 is an input with no bytes at all, so decoding must cope with entropy that is exhausted
  // from the start.
  for (std::size_t size : {0, 1, 7, 64}) {
    std::vector<std::uint8_t> bytes(size, 0xA5);
    fuzz::ByteEntropy e(bytes);
    const pei::Scenario s = fuzz::GenerateScenario(e);
    // A scenario without a hash source is a valid result; only one that is there must keep the
    // 53-byte minimum.
    if (s.hash_source) {
      EXPECT_GE(s.hash_source->interface.size(), 53u);
    }
  }
}

// Every edge, reached at least once in a short campaign.
TEST(ScenarioGenerator, ACampaignReachesEveryEdge) {
  using S = pei::Scenario;
  // Matches on the name alone and returns the first hit, so a variable under a foreign GUID is
  // still found; the wrong GUID edge depends on that. The pointer points into the scenario passed
  // in.
  auto config = [](const S &s) -> const pei::ScenarioVariable * {
    for (const auto &v : s.variables)
      if (v.name == "VexmarSecurityConfig")
        return &v;
    return nullptr;
  };
  // The inner lambda copies n and config because it outlives this call; capturing the parameter by
  // reference would dangle.
  auto config_size = [&](std::size_t n) {
    return [=](const S &s) { return config(s) && config(s)->data.size() == n; };
  };
  const std::vector<std::pair<const char *, std::function<bool(const S &)>>> edges = {
      {"config 139 bytes", config_size(139)},
      {"config 140 bytes", config_size(140)},
      {"config 49 bytes", config_size(49)},
      {"config 50 bytes", config_size(50)},
      {"config 0 bytes", config_size(0)},
      {"config absent", [&](const S &s) { return config(s) == nullptr; }},
      {"config warning", [&](const S &s) { return config(s) && config(s)->status == 4u; }},
      {"config error",
       [&](const S &s) {
         // Bit 31 marks an error in a 32-bit EFI_STATUS, so the warning value 4 does not count
         // here, nor does a variable with no status set.
         return config(s) && config(s)->status && (*config(s)->status & 0x80000000u);
       }},
      {"config wrong GUID",
       [&](const S &s) {
         // Compares only the first GUID field; a GUID differing just in later fields would not
         // count as reached.
         return config(s) && config(s)->guid.Data1 != SECURITY_CONFIG_VARIABLE_GUID.Data1;
       }},
      {"duplicate variable",
       [](const S &s) {
         // Only repeats of VBC count, and two entries are enough.
         int n = 0;
         for (const auto &v : s.variables)
           n += v.name == "VBC";
         return n > 1;
       }},
      {"no variable service", [](const S &s) { return !s.variable_service; }},
      {"no pcd service", [](const S &s) { return !s.pcd_service; }},
      {"flag bits 2 3 4 9 all set", [](const S &s) { return (s.flag_word & 0x021C) == 0x021C; }},
      {"flag bits 3 4 clear", [](const S &s) { return (s.flag_word & 0x0018) == 0; }},
      {"register 0xFB", [](const S &s) { return s.register_value == 0xFBu; }},
      {"no register", [](const S &s) { return !s.register_value; }},
      {"hash never", [](const S &s) { return !s.hash_source; }},
      {"hash after with extras",
       [](const S &s) {
         return s.hash_source && s.hash_source->install == pei::InstallTime::After &&
                !s.hash_source->extra_instances.empty();
       }},
      {"interface of 53 bytes",
       [](const S &s) { return s.hash_source && s.hash_source->interface.size() == 53; }},
      {"pool 111", [](const S &s) { return s.pool_bytes == 111; }},
      {"pool 224", [](const S &s) { return s.pool_bytes == 224; }},
      {"digest write fails", [](const S &s) { return s.pcd_fail.count(26) != 0; }},
      {"hostile size after failure", [](const S &s) { return s.pcd_size_out.count(16) != 0; }},
      {"null hash source",
       [](const S &s) { return s.null_interfaces.count(pei::NullablePpi::HashSource) != 0; }},
      {"null pcd", [](const S &s) { return s.null_interfaces.count(pei::NullablePpi::Pcd) != 0; }},
      {"locate fails",
       [](const S &s) {
         // An entry with a success or warning status does not reach this edge; the error bit must
         // be set.
         auto it = s.service_status.find(pei::Service::LocatePpi);
         return it != s.service_status.end() && (it->second & 0x80000000u);
       }},
      {"allocate warns",
       [](const S &s) {
         auto it = s.service_status.find(pei::Service::AllocatePool);
         // Zero is success and is excluded; 1 to 5 lack the error bit, so they are warnings.
         return it != s.service_status.end() && it->second >= 1 && it->second <= 5;
       }},
  };
  // With the seed fixed, each run sees the same 20000 cases, so an edge goes missing through a
  // change in the generator or a predicate, not through chance.
  const fuzz::ScenarioGenerator g(3);
  // Runs parallel to edges: reached[k] belongs to edges[k].
  std::vector<bool> reached(edges.size());
  for (std::uint64_t i = 0; i < 20000; ++i) {
    const S s = g.Case(i);
    // A flag once set stays set, and the short circuit skips the predicate from then on.
    for (std::size_t k = 0; k < edges.size(); ++k)
      reached[k] = reached[k] || edges[k].second(s);
  }
  // EXPECT rather than ASSERT, so one run names every edge that was missed.
  for (std::size_t k = 0; k < edges.size(); ++k)
    EXPECT_TRUE(reached[k]) << edges[k].first;
}

} // namespace
