/*
 * Checks the mapping between status names and 32-bit values: a handwritten table in both
 * directions, a sweep that looks for shared names, and inputs that must map to nothing. A failed
 * lookup gives an empty optional, while StatusNameOrNumber falls back to hexadecimal text.
 */
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "StatusNames.h"

namespace {

// The values as UEFI numbers them, written out here rather than taken from
// the table under test.
TEST(StatusNames, NameAndValueAsUefiNumbersThem) {
  struct Case {
    const char *name;
    std::uint32_t value;
  } cases[] = {
      {"EFI_SUCCESS", 0},
      {"EFI_WARN_STALE_DATA", 5},
      {"EFI_WARN_RESET_REQUIRED", 7},
      {"EFI_LOAD_ERROR", 0x80000001},
      {"EFI_DEVICE_ERROR", 0x80000007},
      {"EFI_NOT_FOUND", 0x8000000E},
      {"EFI_ABORTED", 0x80000015},
      {"EFI_SECURITY_VIOLATION", 0x8000001A},
      {"EFI_END_OF_FILE", 0x8000001F},
      {"EFI_HTTP_ERROR", 0x80000023},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pei::StatusFromName(c.name), c.value) << c.name;
    EXPECT_EQ(pei::StatusName(c.value), c.name) << c.name;
  }
  EXPECT_EQ(pei::kEfiAborted, 0x80000015u);
}

// Every name leads back to its value, and no two values share a name.
TEST(StatusNames, EveryNameIsOneValue) {
  std::set<std::string> names;
  // Covers codes 0 to 63 both plain and with the top bit set, which marks errors; the highest code
  // in the table above is 0x23.
  for (std::uint32_t code = 0; code < 64; ++code) {
    for (std::uint32_t value : {code, 0x80000000u | code}) {
      const auto name = pei::StatusName(value);
      if (!name)
        continue;
      // insert gives false in second when an earlier value already had this name.
      EXPECT_TRUE(names.insert(std::string(*name)).second) << *name;
      EXPECT_EQ(pei::StatusFromName(*name), value) << *name;
    }
  }
  EXPECT_EQ(names.count("EFI_ABORTED"), 1u);
}

TEST(StatusNames, UnknownNamesAndValues) {
  for (const char *name :
       {"", "EFI_DEVICE_FAILURE", "efi_not_found", "EFI_NOT_FOUND ", "NOT_FOUND"})
    EXPECT_EQ(pei::StatusFromName(name), std::nullopt) << name;
  // 0x80000000 is the error bit with code 0, and 0x80000024 is one past EFI_HTTP_ERROR.
  for (std::uint32_t value : {8u, 0x80000000u, 0x8000001Du, 0x80000024u, 0x7FFFFFFFu})
    EXPECT_EQ(pei::StatusName(value), std::nullopt) << value;
  EXPECT_EQ(pei::StatusNameOrNumber(0x80000024u), "0x80000024");
  EXPECT_EQ(pei::StatusNameOrNumber(3), "EFI_WARN_WRITE_FAILURE");
}

} // namespace
