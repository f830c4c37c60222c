#include <gtest/gtest.h>

#include "FlatMemory.h"
#include "Foundation.h"

namespace {

constexpr EFI_GUID kA = {0xAAAAAAAA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kB = {0xBBBBBBBB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr std::uint32_t kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr std::uint32_t kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr std::uint32_t kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

struct Db {
  test::FlatMemory memory;
  pei::PpiDatabase ppis;
  pei::Address a = memory.Put(kA), b = memory.Put(kB);
  pei::Address out = memory.PutU32s({0xDEAD, 0xDEAD});

  pei::Address List(std::initializer_list<std::uint32_t> words) { return memory.PutU32s(words); }
  std::vector<pei::PendingCallback> Install(pei::Address list, EFI_STATUS expect = EFI_SUCCESS) {
    std::vector<pei::PendingCallback> fire;
    EXPECT_EQ(ppis.Install(memory, list, fire), expect);
    return fire;
  }
  std::vector<pei::PendingCallback> Notify(pei::Address list, EFI_STATUS expect = EFI_SUCCESS) {
    std::vector<pei::PendingCallback> fire;
    EXPECT_EQ(ppis.Notify(memory, list, fire), expect);
    return fire;
  }
};

TEST(PpiDatabase, InstancesOfOneGuidCountFromZeroInInstallOrder) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a), b = static_cast<std::uint32_t>(db.b);
  pei::Address list = db.List({kPpi, a, 0x100, kPpi, b, 0x200, kPpi | kEnd, a, 0x300});
  db.Install(list);
  db.Install(list); // the same list again: more instances, not a replacement

  const std::pair<std::uint64_t, std::uint32_t> expected[] = {
      {0, 0x100}, {1, 0x300}, {2, 0x100}, {3, 0x300}};
  for (auto [instance, interface] : expected) {
    ASSERT_EQ(db.ppis.Locate(db.memory, db.a, instance, db.out, db.out + 4), EFI_SUCCESS);
    EXPECT_EQ(db.memory.U32(db.out + 4), interface) << instance;
  }
  EXPECT_EQ(db.memory.U32(db.out), list + 24) << "descriptor of instance 3";
  EXPECT_EQ(db.ppis.Locate(db.memory, db.a, 4, 0, db.out + 4), EFI_NOT_FOUND);
}

TEST(PpiDatabase, LocateWritesOnlyTheOutPointersItIsGiven) {
  Db db;
  db.Install(db.List({kPpi | kEnd, static_cast<std::uint32_t>(db.a), 0x100}));
  EXPECT_EQ(db.ppis.Locate(db.memory, db.a, 0, 0, db.out + 4), EFI_SUCCESS);
  EXPECT_EQ(db.memory.U32(db.out), 0xDEADu);
  EXPECT_EQ(db.ppis.Locate(db.memory, 0, 0, 0, db.out + 4), EFI_INVALID_PARAMETER);
}

TEST(PpiDatabase, BadListsInstallNothingAndFireNothing) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a);
  db.Notify(db.List({kCallback | kEnd, a, 0x5000}));
  const pei::Address bad[] = {
      0,                                                     // NULL list
      db.List({kPpi, a, 0x100, kCallback | kEnd, a, 0x200}), // an entry without the PPI flag
      db.List({kPpi, a, 0x100, kPpi, a, 0x200, kPpi, a,
               0x300}), // no terminate bit before an invalid entry
  };
  for (pei::Address list : bad) {
    EXPECT_TRUE(db.Install(list, EFI_INVALID_PARAMETER).empty());
  }
  EXPECT_TRUE(db.ppis.installed().empty());
}

TEST(PpiDatabase, CallbacksFireInRegistrationOrderForEachNewPpi) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a), b = static_cast<std::uint32_t>(db.b);
  db.Notify(db.List({kCallback, a, 0x5000, kCallback | kEnd, b, 0x6000}));
  pei::Address second = db.List({kCallback | kEnd, a, 0x7000});
  db.Notify(second);

  auto fire = db.Install(db.List({kPpi, a, 0x100, kPpi, b, 0x200, kPpi | kEnd, a, 0x300}));
  std::vector<std::pair<pei::Address, pei::Address>> got;
  for (auto &c : fire)
    got.emplace_back(c.notify, c.interface);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<pei::Address, pei::Address>>{
          {0x5000, 0x100}, {0x5000, 0x300}, {0x6000, 0x200}, {0x7000, 0x100}, {0x7000, 0x300}}));
  EXPECT_EQ(fire.back().descriptor, second);
}

TEST(PpiDatabase, CallbackOnAnInstalledGuidFiresAtOnceOncePerInstance) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a);
  db.Install(db.List({kPpi, a, 0x100, kPpi | kEnd, a, 0x300}));
  auto fire = db.Notify(db.List({kCallback | kEnd, a, 0x5000}));
  ASSERT_EQ(fire.size(), 2u);
  EXPECT_EQ(fire[0].interface, 0x100u);
  EXPECT_EQ(fire[1].interface, 0x300u);
  EXPECT_TRUE(db.Notify(db.List({kPpi | kEnd, a, 0x5000}), EFI_INVALID_PARAMETER).empty())
      << "no notify-type bit";
  EXPECT_EQ(db.ppis.notifications().size(), 1u);
}

TEST(PpiDatabase, NestedInstallFromACallbackDoesNotFireTwice) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a);
  db.Notify(db.List({kCallback | kEnd, a, 0x5000}));
  auto outer = db.Install(db.List({kPpi | kEnd, a, 0x100}));
  ASSERT_EQ(outer.size(), 1u);
  // The callback installs another instance and registers another callback.
  auto nested = db.Install(db.List({kPpi | kEnd, a, 0x200}));
  auto late = db.Notify(db.List({kCallback | kEnd, a, 0x6000}));
  EXPECT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].interface, 0x200u);
  EXPECT_EQ(late.size(), 2u) << "the new callback sees both instances once";
}

} // namespace

namespace {

// Measured under the real core by the probe PEIM (tests/ovmf/probe): a
// dispatch-type notification never fires inside the install, and fires for
// every matching PPI in [first, last) once collected after the entry point.
TEST(PpiDatabase, DispatchNotificationsWaitForTheEntryPointToReturn) {
  Db db;
  std::uint32_t a = static_cast<std::uint32_t>(db.a), b = static_cast<std::uint32_t>(db.b);
  constexpr std::uint32_t kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  EXPECT_TRUE(db.Install(db.List({kPpi | kEnd, a, 0x100})).empty());
  EXPECT_TRUE(db.Notify(db.List({kDispatch, a, 0x11, kDispatch | kEnd, b, 0x22})).empty());
  EXPECT_TRUE(db.Install(db.List({kPpi, a, 0x200, kPpi | kEnd, a, 0x300})).empty());

  std::vector<pei::PendingCallback> old_ppis, new_ppis;
  db.ppis.CollectDispatch(0, 2, 0, 1, old_ppis);
  db.ppis.CollectDispatch(0, 2, 1, 3, new_ppis);
  ASSERT_EQ(old_ppis.size(), 1u);
  EXPECT_EQ(old_ppis[0].interface, 0x100u);
  ASSERT_EQ(new_ppis.size(), 2u);
  EXPECT_EQ(new_ppis[0].notify, 0x11u);
  EXPECT_EQ(new_ppis[0].interface, 0x200u);
  EXPECT_EQ(new_ppis[1].interface, 0x300u);
}

} // namespace
