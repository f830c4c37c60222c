/*
 * Checks models of PEI services: variable reads, PCD writes, pool allocation, forced statuses and
 * GUID conversion. The service tests place arguments in a flat memory, pass their addresses to the
 * service, then read the results back from the same memory. Many output cells start with a marker
 * value, so a cell the service left alone can be told from one it wrote. Size cells are both input
 * and output, which is why they are rewritten before calls that depend on them.
 */
#include <array>

#include <gtest/gtest.h>

#include "FlatMemory.h"
#include "Foundation.h"
#include "Guid.h"

namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The address members take their values from memory, and members initialise in declaration order,
// so memory must stay declared first.
struct Store {
  test::FlatMemory memory;
  pei::VariableStore store;
  // Eight bytes are the three letters and the terminator at two bytes each.
  pei::Address name = memory.Put(u"Var", 8);
  pei::Address guid = memory.Put(kVendor);
  pei::Address size = memory.PutU32s({0});
  pei::Address attributes = memory.PutU32s({0xDEAD});
  pei::Address data = memory.PutU32s({0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE});

  Store(std::vector<std::uint8_t> value, std::optional<EFI_STATUS> forced = {}) {
    store.Add({u"Var", kVendor, std::move(value), forced});
  }
  // Sets the size cell afresh, because an earlier GetVariable may have overwritten it, then passes
  // the fixed guid and attributes cells. A data address of 0 stands for a null buffer.
  EFI_STATUS Get(std::uint32_t offered, pei::Address name_at, pei::Address data_at) {
    memory.WriteUint(size, offered, 4);
    return store.GetVariable(memory, name_at, guid, attributes, size, data_at);
  }
};

TEST(VariableStore, FollowsGetVariableSemantics) {
  struct Case {
    const char *what;
    std::optional<EFI_STATUS> forced;
    std::uint32_t offered;
    bool null_data, other_name;
    EFI_STATUS status;
    // 4 is the variable's length, written on success, on a warning and when the offer was too
    // small; in the other rows the offer of 8 stands.
    std::uint32_t size_after;
    // The value 1, 2, 3, 4 reads back as the little-endian word 0x04030201; 0xEEEEEEEE means the
    // word was not written.
    std::uint32_t first_word_after;
  } cases[] = {
      {"fits", {}, 8, false, false, EFI_SUCCESS, 4, 0x04030201},
      {"exact", {}, 4, false, false, EFI_SUCCESS, 4, 0x04030201},
      {"too small: size needed, data untouched",
       {},
       3,
       false,
       false,
       EFI_BUFFER_TOO_SMALL,
       4,
       0xEEEEEEEE},
      {"unknown name: size untouched", {}, 8, false, true, EFI_NOT_FOUND, 8, 0xEEEEEEEE},
      {"room but no buffer", {}, 8, true, false, EFI_INVALID_PARAMETER, 8, 0xEEEEEEEE},
      {"warning still delivers", EFI_WARN_BUFFER_TOO_SMALL, 8, false, false,
       EFI_WARN_BUFFER_TOO_SMALL, 4, 0x04030201},
      {"error delivers nothing", EFI_DEVICE_ERROR, 8, false, false, EFI_DEVICE_ERROR, 8,
       0xEEEEEEEE},
  };
  for (const Case &c : cases) {
    Store s({1, 2, 3, 4}, c.forced);
    pei::Address other = s.memory.Put(u"var", 8); // names compare case-sensitively
    EXPECT_EQ(s.Get(c.offered, c.other_name ? other : s.name, c.null_data ? 0 : s.data), c.status)
        << c.what;
    EXPECT_EQ(s.memory.U32(s.size), c.size_after) << c.what;
    EXPECT_EQ(s.memory.U32(s.data), c.first_word_after) << c.what;
  }
}

// PeiGetVariable (Universal/Variable/Pei/Variable.c) asks for a buffer
// whenever the size offered suffices, a variable of no data included.
TEST(VariableStore, AZeroLengthVariableStillWantsABuffer) {
  // Zero bytes fit any offer, so no row is too small and only the buffer address decides the
  // status. Attributes turn from 0xDEAD to 7 on success alone.
  const struct {
    std::uint32_t offered;
    bool null_data;
    EFI_STATUS status;
    std::uint32_t size_after;
    std::uint32_t attributes_after;
  } cases[] = {
      {0, true, EFI_INVALID_PARAMETER, 0, 0xDEAD},
      {8, true, EFI_INVALID_PARAMETER, 8, 0xDEAD},
      {0, false, EFI_SUCCESS, 0, 7},
      {8, false, EFI_SUCCESS, 0, 7},
  };
  for (const auto &c : cases) {
    Store s({});
    EXPECT_EQ(s.Get(c.offered, s.name, c.null_data ? 0 : s.data), c.status) << c.offered;
    EXPECT_EQ(s.memory.U32(s.size), c.size_after) << c.offered;
    EXPECT_EQ(s.memory.U32(s.attributes), c.attributes_after) << c.offered;
    EXPECT_EQ(s.memory.U32(s.data), 0xEEEEEEEEu) << "nothing copied";
  }
}

TEST(VariableStore, RefusesMissingArgumentsAndEmptyNames) {
  Store s({1});
  EXPECT_EQ(s.store.GetVariable(s.memory, 0, s.guid, 0, s.size, s.data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.store.GetVariable(s.memory, s.name, 0, 0, s.size, s.data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(s.store.GetVariable(s.memory, s.name, s.guid, 0, 0, s.data), EFI_INVALID_PARAMETER);
  // The pointer is valid here and leads to a lone terminator, so the name counts as unknown and
  // not as a missing argument.
  pei::Address empty = s.memory.Put(u"", 2);
  EXPECT_EQ(s.Get(8, empty, s.data), EFI_NOT_FOUND);
  EXPECT_EQ(s.Get(8, s.name, s.data), EFI_SUCCESS) << "NULL attributes pointer is legal";
}

TEST(PcdDatabase, TypedWritesBehaveAsThePlatformServiceDoes) {
  test::FlatMemory memory;
  pei::PcdDatabase pcd;
  // Token 5 is boolean, 19 is 8-bit, 16 and 26 are pointers and 99 does not exist.
  EXPECT_EQ(pcd.Set8(5, 1), EFI_SUCCESS) << "a boolean token takes an 8-bit write";
  EXPECT_EQ(pcd.SetBool(19, 1), EFI_SUCCESS) << "an 8-bit token takes a boolean write";
  EXPECT_EQ(pcd.Set8(16, 1), EFI_INVALID_PARAMETER) << "pointer token";
  EXPECT_EQ(pcd.SetBool(99, 1), EFI_NOT_FOUND);

  std::uint8_t bytes[40] = {9, 8, 7};
  pei::Address buffer = memory.Put(bytes), size = memory.PutU32s({40});
  EXPECT_EQ(pcd.SetPtr(memory, 26, size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(memory.U32(size), 32u) << "the maximum is reported back";
  // The refusal left 32 in the size cell, so 3 must be written before the retry, which then stores
  // only the first three bytes.
  memory.WriteUint(size, 3, 4);
  EXPECT_EQ(pcd.SetPtr(memory, 26, size, buffer), EFI_SUCCESS);
  EXPECT_EQ(pcd.SetPtr(memory, 19, size, buffer), EFI_INVALID_PARAMETER) << "not a pointer token";

  pcd.ForceFailure(16, EFI_DEVICE_ERROR);
  EXPECT_EQ(pcd.SetPtr(memory, 16, size, buffer), EFI_DEVICE_ERROR);

  auto tokens = pcd.ChangedTokens();
  // Tokens 5, 19 and 26 were set successfully; the refused writes to 16 and 99 leave no entry.
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens.at(26).bytes, (std::vector<std::uint8_t>{9, 8, 7}));
  // Refused calls are logged too: four scalar writes and four SetPtr calls make 8. Index 4 is the
  // first SetPtr, whose record keeps the 40 offered and not the 32 written back.
  EXPECT_EQ(pcd.calls().size(), 8u);
  EXPECT_EQ(pcd.calls()[4].size_offered, 40u);
}

TEST(Pool, HandsOutAlignedBlocksUntilItIsExhausted) {
  test::FlatMemory memory;
  pei::Pool pool(128);
  pool.set_base(0x80000);
  pei::Address out = memory.PutU32s({0xDEAD});
  ASSERT_EQ(pool.Allocate(memory, 5, out), EFI_SUCCESS);
  EXPECT_EQ(memory.U32(out), 0x80000u);
  // Five bytes end at 0x80005 and the next block starts at the next multiple of eight, 0x80008.
  // These 112 bytes then end at offset 120, which leaves 8 of the 128.
  ASSERT_EQ(pool.Allocate(memory, 112, out), EFI_SUCCESS);
  EXPECT_EQ(memory.U32(out), 0x80008u);
  // PeiAllocatePool (MemoryServices.c): once PeiCreateHob finds no room the
  // core stores NULL; a request over 0xFFF0 bytes is refused before that,
  // the pointer as it was.
  EXPECT_EQ(pool.Allocate(memory, 16, out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.U32(out), 0u) << "exhausted: NULL";
  memory.WriteUint(out, 0xDEAD, 4);
  // Added to offset 120 this size would wrap round to 119 and seem to fit, so the refusal must not
  // rest on that sum.
  EXPECT_EQ(pool.Allocate(memory, ~std::uint64_t{0}, out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.U32(out), 0xDEADu) << "larger than any pool HOB: untouched";
  EXPECT_EQ(pool.Allocate(memory, 1, 0), EFI_INVALID_PARAMETER);
  // Counts the bytes asked for, 5 + 112, without the 3 bytes of padding between the blocks.
  EXPECT_EQ(pool.used(), 117u) << "a refusal hands nothing out";
}

// Measured under the real core by the probe PEIM: one allocation holds at
// most 0xFFF0 bytes, however much is left.
TEST(Pool, RefusesWhatOneAllocationOfTheRealCoreCannotHold) {
  test::FlatMemory memory;
  // With 1 MiB free, the refusal can come only from the limit on a single request.
  pei::Pool pool(1u << 20);
  pei::Address out = memory.PutU32s({0xDEAD});
  EXPECT_EQ(pool.Allocate(memory, 0xFFF1, out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.U32(out), 0xDEADu) << "untouched on failure";
  EXPECT_EQ(pool.Allocate(memory, 0xFFF0, out), EFI_SUCCESS);
}

TEST(Foundation, ForcedServiceStatusFailsOrWarnsAfterDoingItsWork) {
  test::FlatMemory memory;
  // Sixty-four bytes have room for both requests of 8, so the second one fails through the forced
  // status and not through a full pool.
  pei::Foundation f(64, 0);
  pei::Address out = memory.PutU32s({0});
  f.ForceServiceStatus(pei::Service::AllocatePool, EFI_WARN_STALE_DATA);
  EXPECT_EQ(f.AllocatePool(memory, 0, 8, out), EFI_WARN_STALE_DATA);
  EXPECT_EQ(f.pool.used(), 8u);
  f.ForceServiceStatus(pei::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.AllocatePool(memory, 0, 8, out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.pool.used(), 8u);
}

TEST(Guid, RegistryFormRoundTripsAndRejectsMalformedText) {
  auto g = pei::ParseGuid("A2C1808F-0D4F-4CC9-A619-D1E641D39D49");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0xA2C1808Fu);
  // Data4 keeps the order of the text, so its first byte is the A6 that opens the fourth group.
  EXPECT_EQ(g->Data4[0], 0xA6);
  EXPECT_EQ(pei::FormatGuid(*g), "A2C1808F-0D4F-4CC9-A619-D1E641D39D49");
  // Stored as firmware holds it: three little-endian words, then 8 bytes.
  const std::array<std::uint8_t, 16> stored = {0x8F, 0x80, 0xC1, 0xA2, 0x4F, 0x0D, 0xC9, 0x4C,
                                               0xA6, 0x19, 0xD1, 0xE6, 0x41, 0xD3, 0x9D, 0x49};
  EXPECT_EQ(pei::GuidToBytes(*g), stored);
  EXPECT_EQ(pei::FormatGuid(pei::GuidFromBytes(stored)), "A2C1808F-0D4F-4CC9-A619-D1E641D39D49");
  // In turn: empty, no dashes, one digit short, a letter outside hex, and a plus sign where the
  // last dash belongs.
  for (const char *bad :
       {"", "A2C1808F0D4F4CC9A619D1E641D39D49", "A2C1808F-0D4F-4CC9-A619-D1E641D39D4",
        "G2C1808F-0D4F-4CC9-A619-D1E641D39D49", "A2C1808F-0D4F-4CC9-A619+D1E641D39D49"}) {
    EXPECT_FALSE(pei::ParseGuid(bad)) << bad;
  }
}

} // namespace
