// The scenario's variables as records of OVMF's authenticated store, laid
// out as its variable service walks them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "FirmwareReader.h"
#include "Guid.h"
#include "Guid/SecurityConfigVariables.h"
#include "ScenarioFiles.h"
#include "ScenarioJson.h"
#include "VariableStoreFormat.h"
#include "VariableStoreImage.h"

namespace {

std::vector<std::uint8_t> Template() {
  std::ifstream in("/usr/share/OVMF/OVMF32_VARS_4M.fd", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t U32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST(VariableStoreImage, RecordsFollowTheStoreHeaderFourByteAligned) {
  const std::vector<std::uint8_t> tmpl = Template();
  if (tmpl.empty())
    GTEST_SKIP() << "OVMF's variable-store template is not installed (ovmf-ia32)";
  const std::vector<pei::ScenarioVariable> vars = {
      {"VBC", VBC_VARIABLE_GUID, {1, 2, 3}, std::nullopt},
      {"Ab", SECURITY_CONFIG_VARIABLE_GUID, {9}, std::nullopt},
  };
  const ovmf::StoreImage image = ovmf::WriteVariableStore(tmpl, vars);
  ASSERT_TRUE(image.vars) << image.error;
  const std::vector<std::uint8_t> &out = *image.vars;
  ASSERT_EQ(out.size(), tmpl.size());

  // First record at 0x64: 60-byte header, "VBC\0" in UTF-16 (8), 3 data bytes.
  EXPECT_EQ(out[0x64], 0xAA);
  EXPECT_EQ(out[0x65], 0x55);
  EXPECT_EQ(out[0x66], 0x3F);         // added
  EXPECT_EQ(U32(out, 0x68), 7u);      // NV | BS | RT
  EXPECT_EQ(U32(out, 0x64 + 36), 8u); // name size, terminator included
  EXPECT_EQ(U32(out, 0x64 + 40), 3u); // data size
  EXPECT_EQ(std::memcmp(&out[0x64 + 44], &VBC_VARIABLE_GUID, 16), 0);
  EXPECT_EQ(out[0x64 + 60], 'V');
  EXPECT_EQ(out[0x64 + 66], 0); // the terminator
  EXPECT_EQ(out[0x64 + 68], 1);
  // 0x64 + 60 + 8 + 3 = 0xAB, so the next record starts at 0xAC.
  EXPECT_EQ(out[0xAB], 0xFF);
  EXPECT_EQ(out[0xAC], 0xAA);
  EXPECT_EQ(U32(out, 0xAC + 36), 6u);
  EXPECT_EQ(out[0xAC + 60 + 6], 9);
  // Nothing else changed.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 0x64, tmpl.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 0x100, out.end(), tmpl.begin() + 0x100));
}

TEST(VariableStoreImage, WhatARealStoreCannotHoldIsRefused) {
  struct Case {
    const char *name;
    pei::Scenario scenario;
    const char *key; // nullptr: expressible
  };
  pei::Scenario status, empty, twice, forced, plain;
  status.variables = {{"A", VBC_VARIABLE_GUID, {1}, 4u}};
  empty.variables = {{"", VBC_VARIABLE_GUID, {1}, std::nullopt}};
  twice.variables = {{"A", VBC_VARIABLE_GUID, {1}, std::nullopt},
                     {"A", VBC_VARIABLE_GUID, {2}, std::nullopt}};
  forced.service_status = {{pei::Service::GetVariable, 0x80000007u}};
  plain.variables = {{"A", VBC_VARIABLE_GUID, {1}, std::nullopt},
                     {"A", SECURITY_CONFIG_VARIABLE_GUID, {2}, std::nullopt}};
  const Case cases[] = {{"forced variable status", status, "variables[0].status"},
                        {"empty name", empty, "variables[0].name"},
                        {"one name twice", twice, "variables[1]"},
                        {"forced GetVariable", forced, "service_status.GetVariable"},
                        {"one name under two GUIDs", plain, nullptr}};
  for (const Case &c : cases) {
    const auto why = ovmf::RealStoreCannotExpress(c.scenario);
    if (c.key == nullptr) {
      EXPECT_FALSE(why) << c.name;
    } else {
      ASSERT_TRUE(why) << c.name;
      EXPECT_NE(why->find(c.key), std::string::npos) << c.name << ": " << *why;
    }
  }
  const std::vector<std::uint8_t> tmpl = Template();
  if (!tmpl.empty()) {
    pei::Scenario huge;
    huge.variables = {{"Big", VBC_VARIABLE_GUID, std::vector<std::uint8_t>(0x40000), std::nullopt}};
    EXPECT_FALSE(ovmf::WriteVariableStore(tmpl, huge.variables).vars) << "no room";
  }
}

// Each row of the scenario table that a real store can hold, written into
// OVMF's store and read back by the firmware library as inspect reads it:
// the same variables, in order, each completely added with the model's
// attributes, and nothing the reader calls damage.
TEST(VariableStoreImage, EveryRowsStoreReadsBackAsWritten) {
  const std::vector<std::uint8_t> tmpl = Template();
  if (tmpl.empty())
    GTEST_SKIP() << "OVMF's variable-store template is not installed (ovmf-ia32)";
  unsigned rows = 0;
  for (const test::ScenarioFile &file : test::ScenarioFiles(SCENARIO_DIR)) {
    scenario::ParsedScenario parsed = scenario::LoadScenarioFile(file.path.string());
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    pei::Scenario &row = *parsed.scenario;
    // Names the table spells in other scripts, so the codec is on the way.
    row.variables.push_back({"Gr\u00fc\u00dfe \U0001F511", VBC_VARIABLE_GUID, {}, std::nullopt});
    if (ovmf::RealStoreCannotExpress(row))
      continue;
    ++rows;
    const ovmf::StoreImage image = ovmf::WriteVariableStore(tmpl, row.variables);
    ASSERT_TRUE(image.vars) << file.name << ": " << image.error;
    const fv::FirmwareImage read = fv::ReadFirmware(*image.vars);
    EXPECT_TRUE(read.ok()) << file.name << ": " << read.findings.front().message;
    ASSERT_EQ(read.volumes.size(), 1u) << file.name;
    ASSERT_TRUE(read.volumes[0].variable_store) << file.name;
    const fv::VariableStore &store = *read.volumes[0].variable_store;
    EXPECT_TRUE(store.authenticated);
    ASSERT_EQ(store.variables.size(), row.variables.size()) << file.name;
    for (std::size_t i = 0; i < row.variables.size(); ++i) {
      const pei::ScenarioVariable &want = row.variables[i];
      const fv::Variable &got = store.variables[i];
      EXPECT_EQ(got.name, want.name) << file.name << " [" << i << "]";
      EXPECT_EQ(pei::FormatGuid(got.guid), pei::FormatGuid(want.guid)) << file.name;
      EXPECT_EQ(got.state, fv::varstore::kStateAdded) << file.name;
      EXPECT_EQ(fv::VariableAttributesText(got.attributes), "NV BS RT") << file.name;
      EXPECT_EQ(got.data_size, want.data.size()) << file.name;
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), want.data.begin(), want.data.end()))
          << file.name << " [" << i << "]";
      EXPECT_EQ(got.monotonic_count, 0u);
      EXPECT_EQ(got.pubkey_index, 0u);
    }
  }
  EXPECT_GT(rows, 0u);
}

} // namespace
