// The blob the host writes is the blob the harness reads: the harness's own
// blob check and variable stand-in, compiled for the host, against the
// host's writer and the model's variable store.
#include <gtest/gtest.h>

#include <cstring>

#include "AddressSpace.h"
#include "DefaultScenario.h"
#include "Guid/SecurityConfigVariables.h"
#include "HarnessState.h"
#include "HostTarget.h"
#include "ScenarioBlob.h"
#include "VariableStore.h"

// The harness code reads the blob through this global, which is why helpers such as FirstVariable
// take no blob argument. Each test that uses them must first point Blob at a vector that outlives
// the calls.
HARNESS_STATE gHarness;
// The stand-in's own scope check lives with the harness's service wrappers.
BOOLEAN CalledFromModule(IN VOID *) {
  // TRUE for every address: the callers here are the tests themselves, not a loaded module.
  return TRUE;
}

namespace {

constexpr EFI_GUID kModuleFile = {
    0xA3FF317D, 0x47C0, 0x41B6, {0x88, 0xCE, 0x93, 0x3E, 0xDE, 0x65, 0x4F, 0x57}};

// Adds to the default scenario something for each optional part of the blob, so the expected
// counts and flags below depend on both. The default must have a hash source, since it is
// dereferenced here.
pei::Scenario Rich() {
  pei::Scenario s = scenario::DefaultScenario();
  // The last letter takes two bytes in UTF-8 but one UTF-16 unit, so a writer that counted bytes
  // would give five characters, not four.
  s.variables.push_back({"Odd\u00e9", VBC_VARIABLE_GUID, {1, 2, 3}, 0x80000007u});
  s.variables.push_back({"Empty", VBC_VARIABLE_GUID, {}, 4u});
  // Token 16 is in the platform's table and 99 is not, which makes the writer append a record for
  // it.
  s.pcd_fail = {{16, 0x80000002u}, {99, 0x80000007u}};
  s.pcd_size_out = {{16, 4}};
  s.hash_source->install = pei::InstallTime::After;
  s.hash_source->extra_instances = {std::vector<std::uint8_t>(55, 0xAB)};
  s.service_status = {{pei::Service::LocatePpi, 4u}, {pei::Service::GetVariable, 0x80000007u}};
  s.null_interfaces = {pei::NullablePpi::Register};
  return s;
}

// A view into the vector's own bytes, not a copy: it dangles once the vector is resized or
// destroyed, and the vector must hold at least a whole header.
const SCENARIO_BLOB_HEADER &Header(const std::vector<std::uint8_t> &blob) {
  return *reinterpret_cast<const SCENARIO_BLOB_HEADER *>(blob.data());
}

TEST(ScenarioBlob, HarnessReadsWhatTheHostWrote) {
  const pei::Scenario s = Rich();
  std::vector<std::uint8_t> blob = ovmf::ScenarioBlob(s, kModuleFile);
  // Checked before anything else, because the code below follows the blob's offsets and record
  // sizes as they stand.
  ASSERT_TRUE(BlobIsSound(blob.data(), static_cast<UINT32>(blob.size())));
  gHarness.Blob = &Header(blob);

  const SCENARIO_BLOB_HEADER &h = Header(blob);
  // Compared as a whole, so a stray extra bit fails as well as a missing one. The last two bits
  // come from Rich's late install and its null Register interface.
  EXPECT_EQ(h.Flags, BLOB_VARIABLE_SERVICE | BLOB_PCD_SERVICE | BLOB_REGISTER | BLOB_HASH_SOURCE |
                         BLOB_HASH_SOURCE_AFTER | BLOB_NULL_REGISTER);
  EXPECT_EQ(h.RegisterValue, 0xA4u);
  EXPECT_EQ(h.PoolBytes, 4096u);
  EXPECT_EQ(std::memcmp(&h.ModuleFile, &kModuleFile, sizeof(EFI_GUID)), 0);
  EFI_STATUS forced = 0;
  EXPECT_TRUE(ServiceForced(BLOB_FORCE_LOCATE_PPI, &forced));
  EXPECT_EQ(forced, 4u);
  EXPECT_FALSE(ServiceForced(BLOB_FORCE_INSTALL_PPI, &forced));

  // The platform's fourteen tokens, then the unknown one a failure names.
  ASSERT_EQ(h.TokenCount, 15u);
  const auto *tokens = reinterpret_cast<const BLOB_TOKEN *>(blob.data() + h.TokenOffset);
  // Index 3 is token 16's place in the platform's table, so reordering that table moves it.
  const BLOB_TOKEN &t16 = tokens[3];
  EXPECT_EQ(t16.Number, 16u);
  EXPECT_EQ(t16.Kind, BLOB_TOKEN_POINTER);
  EXPECT_EQ(t16.MaxSize, 10u);
  // One bit comes from pcd_fail and the other from pcd_size_out; both must land on the same
  // record.
  EXPECT_EQ(t16.Flags, BLOB_TOKEN_FORCED | BLOB_TOKEN_SIZE_OUT);
  EXPECT_EQ(t16.SizeOut, 4u);
  EXPECT_EQ(tokens[14].Number, 99u);
  EXPECT_EQ(tokens[14].Kind, BLOB_TOKEN_UNKNOWN);

  ASSERT_EQ(h.VariableCount, 4u);
  const BLOB_VARIABLE *v = FirstVariable();
  // Two steps pass the default scenario's own variables and reach the first one Rich appended.
  for (int i = 0; i < 2; ++i)
    v = NextVariable(v);
  ASSERT_EQ(v->NameChars, 4u);
  EXPECT_EQ(VariableName(v)[3], u'\u00e9');
  EXPECT_EQ(v->DataSize, 3u);
  EXPECT_EQ(VariableData(v)[2], 3);
  EXPECT_EQ(v->Flags, BLOB_VARIABLE_STATUS);
  EXPECT_EQ(v->Status, 0x80000007u);

  // The default hash of 64 bytes comes first, then the extra instance of 55.
  ASSERT_EQ(h.HashCount, 2u);
  EXPECT_EQ(FirstBytes()->Size, 64u);
  EXPECT_EQ(NextBytes(FirstBytes())->Size, 55u);
}

// Each case damages a fresh copy of one good blob in a single way, so a refusal can only come from
// that damage.
TEST(ScenarioBlob, DamagedBlobsAreRefused) {
  const std::vector<std::uint8_t> good = ovmf::ScenarioBlob(Rich(), kModuleFile);
  struct Case {
    const char *name;
    void (*damage)(std::vector<std::uint8_t> &);
  };
  const Case cases[] = {
      {"cut short", [](std::vector<std::uint8_t> &b) { b.resize(b.size() - 4); }},
      {"header only", [](std::vector<std::uint8_t> &b) { b.resize(sizeof(SCENARIO_BLOB_HEADER)); }},
      {"wrong magic", [](std::vector<std::uint8_t> &b) { b[0] ^= 1; }},
      {"wrong version", [](std::vector<std::uint8_t> &b) { b[4] = 9; }},
      {"token table past the end",
       [](std::vector<std::uint8_t> &b) {
         // Large enough that multiplying by the record size in 32 bits can wrap: 0x10000000 * 16
         // is 0, which would seem to fit.
         reinterpret_cast<SCENARIO_BLOB_HEADER *>(b.data())->TokenCount = 0x10000000;
       }},
      {"variable name past its record",
       [](std::vector<std::uint8_t> &b) {
         const auto &h = *reinterpret_cast<SCENARIO_BLOB_HEADER *>(b.data());
         // Adding one to this count, or doubling it for bytes, wraps in 32 bits: 0xFFFFFFFF + 1 is
         // 0.
         reinterpret_cast<BLOB_VARIABLE *>(b.data() + h.VariableOffset)->NameChars = 0xFFFFFFFF;
       }},
      {"hash record past the end",
       [](std::vector<std::uint8_t> &b) {
         const auto &h = *reinterpret_cast<SCENARIO_BLOB_HEADER *>(b.data());
         // A multiple of four, so an alignment check alone would let it through; the bounds have
         // to refuse it.
         reinterpret_cast<BLOB_BYTES *>(b.data() + h.HashOffset)->RecordSize = 0x7FFFFFF0;
       }},
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> blob = good;
    c.damage(blob);
    EXPECT_FALSE(BlobIsSound(blob.data(), static_cast<UINT32>(blob.size()))) << c.name;
  }
}

// GetVariable calls of every shape, answered by the harness's stand-in and by
// the model's store over the same scenario: the same status, size, data and
// attributes.
TEST(ScenarioBlob, VariableStandInAnswersAsTheModel) {
  pei::Scenario s = Rich();
  // The model's store below is given the variables only, so a forced GetVariable status would have
  // no counterpart there.
  s.service_status.clear();
  std::vector<std::uint8_t> blob = ovmf::ScenarioBlob(s, kModuleFile);
  gHarness.Blob = &Header(blob);
  pei::VariableStore store;
  for (const auto &v : s.variables)
    store.Add({pei::ToUtf16(v.name), v.guid, v.data, v.status});

  // The two flags say whether the call passes a real pointer or null for that argument.
  struct Call {
    const char16_t *name;
    EFI_GUID guid;
    UINTN size;
    bool data, attributes;
  };
  // Several rows change one argument of a plain lookup: another GUID, a lower-case first letter, a
  // short size. Others ask for the variable with a forced status, the one without data and an
  // empty name.
  const Call calls[] = {
      {u"VexmarSecurityConfig", SECURITY_CONFIG_VARIABLE_GUID, 139, true, false},
      {u"VexmarSecurityConfig", SECURITY_CONFIG_VARIABLE_GUID, 10, true, true},
      {u"VexmarSecurityConfig", SECURITY_CONFIG_VARIABLE_GUID, 200, false, false},
      {u"VexmarSecurityConfig", VBC_VARIABLE_GUID, 139, true, false},
      {u"vexmarSecurityConfig", SECURITY_CONFIG_VARIABLE_GUID, 139, true, false},
      {u"VBC", VBC_VARIABLE_GUID, 25, true, true},
      {u"Odd\u00e9", VBC_VARIABLE_GUID, 25, true, true},
      {u"Empty", VBC_VARIABLE_GUID, 0, false, true},
      {u"", VBC_VARIABLE_GUID, 25, true, false},
  };
  for (const Call &c : calls) {
    // Both buffers start with the same filler and are compared over all 256 bytes, so a write past
    // the offered size, at most 200, shows up too.
    std::vector<std::uint8_t> harness_data(256, 0xEE), model_data(256, 0xEE);
    UINTN harness_size = c.size;
    UINT32 harness_attributes = 0;
    const EFI_STATUS harness =
        StandInLookup(c.name, &c.guid, c.attributes ? &harness_attributes : nullptr, &harness_size,
                      c.data ? harness_data.data() : nullptr);

    // The model reads the same arguments through an address space over
    // this process's memory.
    host::NativeMemory memory;
    UINTN model_size = c.size;
    UINT32 model_attributes = 0;
    // Address 0 plays the part of the null pointers in the harness call above.
    const EFI_STATUS model = store.GetVariable(
        memory, reinterpret_cast<pei::Address>(c.name), reinterpret_cast<pei::Address>(&c.guid),
        c.attributes ? reinterpret_cast<pei::Address>(&model_attributes) : 0,
        reinterpret_cast<pei::Address>(&model_size),
        c.data ? reinterpret_cast<pei::Address>(model_data.data()) : 0);

    const std::string what =
        std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " size " +
        std::to_string(c.size);
    // The two answers are compared with each other, not with fixed values, so a mistake shared by
    // both would pass here.
    EXPECT_EQ(harness, model) << what;
    EXPECT_EQ(harness_size, model_size) << what;
    EXPECT_EQ(harness_data, model_data) << what;
    EXPECT_EQ(harness_attributes, model_attributes) << what;
  }
}

TEST(ScenarioBlob, EveryForcedServiceIsExpressible) {
  pei::Scenario s = scenario::DefaultScenario();
  // Walking the service table means that a service later marked as forcible is covered without
  // touching this test.
  for (const pei::ServiceInfo &info : pei::kServices) {
    if (info.forcing == pei::Forcing::Yes)
      s.service_status[info.service] = 0x80000007u;
  }
  EXPECT_FALSE(ovmf::InexpressibleKey(s));
  s.service_status[pei::Service::ReadRegister] = 1;
  // Asserted because the next line dereferences the result, which is empty when the blob can
  // express the scenario.
  ASSERT_TRUE(ovmf::InexpressibleKey(s));
  EXPECT_NE(ovmf::InexpressibleKey(s)->find("service_status.ReadRegister"), std::string::npos);
}

} // namespace
