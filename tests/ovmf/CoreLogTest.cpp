// What a DEBUG core's debug-console log says of the module, for a firmware
// booted without the harness.
#include <gtest/gtest.h>

#include "Guid/SecurityConfigPeiFile.h"
#include "OvmfTarget.h"

namespace {

struct Case {
  const char *what;
  const char *log;
  std::optional<bool> dispatched;
  std::optional<std::uint64_t> load_address, entry_point;
  const char *assertion = nullptr; // the failed ASSERT the run ends at
};

class CoreLog : public ::testing::TestWithParam<Case> {};

TEST_P(CoreLog, TellsWhetherAndWhereTheModuleWasLoaded) {
  const Case &c = GetParam();
  ovmf::BootReport report;
  ovmf::ReadCoreLog(c.log, SECURITY_CONFIG_PEI_FILE_GUID, report);
  EXPECT_EQ(report.dispatched, c.dispatched);
  EXPECT_EQ(report.load_address, c.load_address);
  EXPECT_EQ(report.entry_point, c.entry_point);
  if (c.assertion != nullptr) {
    EXPECT_EQ(report.end, ovmf::BootReport::End::Assert);
    EXPECT_EQ(report.detail, c.assertion);
  } else {
    EXPECT_NE(report.end, ovmf::BootReport::End::Assert) << report.detail;
  }
}

// The lines as PeiCore prints them (%g in lower case, %11p zero-filled).
const Case kCases[] = {
    {"a RELEASE build logs nothing", "", std::nullopt, std::nullopt, std::nullopt},
    {"loaded, between other PEIMs",
     "Loading PEIM 9b3ada4f-ae56-4c24-8dea-f03b7558ae50\r\n"
     "Loading PEIM at 0x00000820120 EntryPoint=0x00000820380 PcdPeim.efi\r\n"
     "Loading PEIM a3ff317d-47c0-41b6-88ce-933ede654f57\r\n"
     "Loading PEIM at 0x0000EF3B000 EntryPoint=0x0000EF3B580 SecurityConfigPei.efi\r\n"
     "Loading PEIM 34c8c28f-b61c-45a2-8f2e-89e46becc63b\r\n"
     "Loading PEIM at 0x0000EF30000 EntryPoint=0x0000EF30240 PeiVariable.efi\r\n"
     "DXE IPL Entry\r\n",
     true, 0x0EF3B000, 0x0EF3B580},
    {"other PEIMs loaded, never the module",
     "Loading PEIM 9b3ada4f-ae56-4c24-8dea-f03b7558ae50\n"
     "Loading PEIM at 0x00000820120 EntryPoint=0x00000820380 PcdPeim.efi\n"
     "DXE IPL Entry\n",
     false, std::nullopt, std::nullopt},
    {"the module's file found, its image not loaded",
     "Loading PEIM A3FF317D-47C0-41B6-88CE-933EDE654F57\n"
     "Loading PEIM 34c8c28f-b61c-45a2-8f2e-89e46becc63b\n"
     "Loading PEIM at 0x0000EF30000 EntryPoint=0x0000EF30240 PeiVariable.efi\n",
     true, std::nullopt, std::nullopt},
    // What a DEBUG OVMF built from source does once the module writes
    // tokens its PCD database gives other meanings (the first ASSERT counts).
    {"loaded, then an ASSERT of the PCD driver",
     "Loading PEIM A3FF317D-47C0-41B6-88CE-933EDE654F57\r\n"
     "Loading PEIM at 0x0000EF2C000 EntryPoint=0x0000EF2C580 \r\n"
     "ASSERT Pcd.c(1666): (LocalTokenNumber & 0xFF000000) == 0\r\n"
     "ASSERT [PcdPeim] Pcd.c(1700): FALSE\r\n",
     true, 0x0EF2C000, 0x0EF2C580, "ASSERT Pcd.c(1666): (LocalTokenNumber & 0xFF000000) == 0"},
    {"a message that only mentions an assertion", "Checking ASSERT levels\n", std::nullopt,
     std::nullopt, std::nullopt},
    {"a line cut short", "Loading PEIM a3ff317d-47c0\nLoading PEIM at 0x", false, std::nullopt,
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, CoreLog, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::to_string(info.index); });

} // namespace
