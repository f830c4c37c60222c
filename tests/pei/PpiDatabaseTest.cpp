#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "FlatMemory.h"
#include "Foundation.h"

namespace {

constexpr EFI_GUID kA = {0xAAAAAAAA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kB = {0xBBBBBBBB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr std::uint32_t kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr std::uint32_t kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr std::uint32_t kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

std::vector<pei::PendingCallback> Drain(pei::PendingCallbacks pending) {
  std::vector<pei::PendingCallback> all;
  while (std::optional<pei::PendingCallback> c = pending.Next())
    all.push_back(*c);
  return all;
}

struct Db {
  test::FlatMemory memory;
  pei::PpiDatabase ppis;
  pei::Address a = memory.Put(kA), b = memory.Put(kB);
  pei::Address out = memory.PutU32s({0xDEAD, 0xDEAD});

  pei::Address List(std::initializer_list<std::uint32_t> words) { return memory.PutU32s(words); }
  // What the call fired, matched all at once (no callback changes anything).
  std::vector<pei::PendingCallback> Install(pei::Address list, EFI_STATUS expect = EFI_SUCCESS) {
    pei::PendingCallbacks fire;
    EXPECT_EQ(ppis.Install(memory, list, fire), expect);
    return Drain(std::move(fire));
  }
  std::vector<pei::PendingCallback> Notify(pei::Address list, EFI_STATUS expect = EFI_SUCCESS) {
    pei::PendingCallbacks fire;
    EXPECT_EQ(ppis.Notify(memory, list, fire), expect);
    return Drain(std::move(fire));
  }
  void SetWord(pei::Address at, std::uint32_t value) { memory.WriteUint(at, value, 4); }
  std::uint32_t A() const { return static_cast<std::uint32_t>(a); }
  std::uint32_t B() const { return static_cast<std::uint32_t>(b); }
};

using Fired = std::vector<std::pair<pei::Address, pei::Address>>; // (notify, interface)

Fired NotifyAndInterface(const std::vector<pei::PendingCallback> &fire) {
  Fired got;
  for (const pei::PendingCallback &c : fire)
    got.emplace_back(c.notify, c.interface);
  return got;
}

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

constexpr std::uint32_t kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;

// Measured under the real core by the probe PEIM (tests/ovmf/probe): a
// dispatch-type notification never fires inside the install; once the entry
// point has returned, ProcessDispatchNotifyList (Ppi.c) first pairs the
// notifications registered meanwhile with the PPIs that were there before,
// then the PPIs installed meanwhile with every dispatch notification,
// notifications outer, PPIs inner.
TEST(PpiDatabase, DispatchNotificationsWaitForTheEntryPointToReturn) {
  Db db;
  db.Notify(db.List({kDispatch | kEnd, db.B(), 0x99})); // registered by an earlier PEIM
  EXPECT_TRUE(db.Install(db.List({kPpi | kEnd, db.A(), 0x100})).empty());
  db.ppis.MarkDispatched();

  EXPECT_TRUE(
      db.Notify(db.List({kDispatch, db.A(), 0x11, kDispatch | kEnd, db.B(), 0x22})).empty());
  EXPECT_TRUE(db.Install(db.List({kPpi, db.B(), 0x200, kPpi | kEnd, db.A(), 0x300})).empty());
  EXPECT_EQ(NotifyAndInterface(Drain(db.ppis.ProcessDispatch(db.memory))),
            (Fired{{0x11, 0x100}, {0x99, 0x200}, {0x11, 0x300}, {0x22, 0x200}}));
  EXPECT_TRUE(Drain(db.ppis.ProcessDispatch(db.memory)).empty()) << "each pair once";
}

// PeiNotifyPpi puts a descriptor with the callback bit on the callback list
// and nowhere else: it fires inside the install and not again at dispatch.
TEST(PpiDatabase, BothNotifyBitsMakeACallbackOnly) {
  Db db;
  db.ppis.MarkDispatched();
  db.Notify(db.List({kCallback | kDispatch | kEnd, db.A(), 0x11}));
  EXPECT_EQ(NotifyAndInterface(db.Install(db.List({kPpi | kEnd, db.A(), 0x100}))),
            (Fired{{0x11, 0x100}}));
  EXPECT_TRUE(Drain(db.ppis.ProcessDispatch(db.memory)).empty());
  EXPECT_EQ(db.ppis.list(pei::NotifyList::Dispatch).size(), 0u);
}

// ProcessDispatchNotifyList goes round until neither list grew: a dispatch
// notification registered by a dispatch callback is paired, in the first
// loop's next pass, with every matching PPI already dispatched, and an
// installation made by a callback with every dispatch notification.
TEST(PpiDatabase, DispatchRoundsReachWhatCallbacksRegisterAndInstall) {
  Db db;
  db.Install(db.List({kPpi | kEnd, db.A(), 0x100}));
  db.ppis.MarkDispatched();
  db.Notify(db.List({kDispatch | kEnd, db.B(), 0x22}));
  db.Install(db.List({kPpi | kEnd, db.B(), 0x200}));
  const pei::Address late_notify = db.List({kDispatch | kEnd, db.A(), 0x33});
  const pei::Address late_ppi = db.List({kPpi | kEnd, db.A(), 0x300});

  Fired got;
  pei::PendingCallbacks pending = db.ppis.ProcessDispatch(db.memory);
  while (std::optional<pei::PendingCallback> c = pending.Next()) {
    got.emplace_back(c->notify, c->interface);
    if (c->notify == 0x22) { // the callback registers one and installs one
      db.Notify(late_notify);
      db.Install(late_ppi);
    }
  }
  EXPECT_EQ(got, (Fired{{0x22, 0x200}, {0x33, 0x100}, {0x33, 0x300}}));
}

// The core keeps each descriptor by its address and reads the GUID, the
// interface and the notify function again when it locates, matches or calls
// (PeiLocatePpi, ProcessNotify): a descriptor changed after its
// registration is seen as it is now.
TEST(PpiDatabase, DescriptorsAreReadAgainWhenUsed) {
  Db db;
  const pei::Address ppi = db.List({kPpi | kEnd, db.A(), 0x100});
  db.Install(ppi);
  db.SetWord(ppi + 8, 0x111); // the interface
  ASSERT_EQ(db.ppis.Locate(db.memory, db.a, 0, 0, db.out), EFI_SUCCESS);
  EXPECT_EQ(db.memory.U32(db.out), 0x111u);

  db.SetWord(ppi + 4, db.B()); // the GUID pointer
  EXPECT_EQ(db.ppis.Locate(db.memory, db.a, 0, 0, db.out), EFI_NOT_FOUND);
  EXPECT_EQ(NotifyAndInterface(db.Notify(db.List({kCallback | kEnd, db.B(), 0x22}))),
            (Fired{{0x22, 0x111}}))
      << "a callback on the GUID it names now";

  const pei::Address note = db.List({kCallback | kEnd, db.A(), 0x33});
  db.Notify(note);
  db.SetWord(note + 4, db.B());
  db.SetWord(note + 8, 0x44); // the notify function
  EXPECT_EQ(NotifyAndInterface(db.Install(db.List({kPpi | kEnd, db.B(), 0x200}))),
            (Fired{{0x22, 0x200}, {0x44, 0x200}}));
}

// Matching goes one pair at a time: what a callback changes is seen by the
// pairs after it in the same walk.
TEST(PpiDatabase, ACallbackChangesWhatTheSameWalkMatchesNext) {
  Db db;
  const pei::Address notes = db.List({kCallback, db.A(), 0x11, kCallback | kEnd, db.A(), 0x22});
  db.Notify(notes);
  const pei::Address ppis = db.List({kPpi, db.A(), 0x100, kPpi | kEnd, db.A(), 0x200});
  pei::PendingCallbacks fire;
  ASSERT_EQ(db.ppis.Install(db.memory, ppis, fire), EFI_SUCCESS);
  std::optional<pei::PendingCallback> first = fire.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->interface, 0x100u);
  db.SetWord(ppis + 12 + 8, 0x222);   // the second PPI's interface
  db.SetWord(notes + 12 + 4, db.B()); // the second notification's GUID
  EXPECT_EQ(NotifyAndInterface(Drain(std::move(fire))), (Fired{{0x11, 0x222}}));
}

} // namespace
