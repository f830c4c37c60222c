/*
 * Checks the helpers that reach the PEI services: finding the table, locating and installing PPIs,
 * and allocating from the pool. A HostModule must exist before any helper is called, because
 * FindPeiServices takes no argument and relies on the environment it sets up.
 */
#include <gtest/gtest.h>

#include "HostModule.h"
#include "PeiServicesAccess.h"
#include "Ppi/SecurityConfigPublished.h"

namespace {

constexpr EFI_GUID kSomeGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST(PeiServicesAccess, FindsTheTableThePeiFoundationKeepsBelowTheIdt) {
  test::HostModule m;
  EXPECT_EQ(FindPeiServices(), m.target.services());
}

TEST(PeiServicesAccess, FindPpiAsksForInstanceZeroWithNoDescriptor) {
  test::HostModule m;
  m.foundation.set_trace_calls(true);
  // Two distinct addresses under one GUID tell instance 0 from instance 1.
  int first = 0, second = 0;
  m.Install(kSomeGuid, reinterpret_cast<pei::Address>(&first));
  m.Install(kSomeGuid, reinterpret_cast<pei::Address>(&second));

  VOID *found = nullptr;
  ASSERT_EQ(FindPpi(&kSomeGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  const std::vector<pei::ServiceCallEvent> calls = pei::ServiceCalls(m.foundation.trace());
  ASSERT_FALSE(calls.empty());
  // The last call is the lookup; its args[0] and args[1] are the services pointer and the GUID.
  const pei::ServiceCallEvent &call = calls.back();
  EXPECT_EQ(call.service, pei::Service::LocatePpi);
  EXPECT_EQ(call.args[2], 0u) << "instance";
  EXPECT_EQ(call.args[3], 0u) << "descriptor out";
}

TEST(PeiServicesAccess, FindPpiPassesNotFoundOnAndLeavesTheInterfaceAlone) {
  test::HostModule m;
  // A non-null marker, so an untouched pointer differs from one set to null.
  VOID *found = &m;
  EXPECT_EQ(FindPpi(&kSomeGuid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, &m);
}

TEST(PeiServicesAccess, PpiInstalledWithoutInterfaceIsFoundWithNull) {
  test::HostModule m;
  // Static because PEI keeps pointers to installed descriptors, not copies.
  static const EFI_PEI_PPI_DESCRIPTOR list = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                  EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &SECURITY_CONFIG_PUBLISHED_PPI_GUID, nullptr};
  InstallPpiList(&list);
  VOID *found = &m;
  EXPECT_EQ(FindPpi(&SECURITY_CONFIG_PUBLISHED_PPI_GUID, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(m.foundation.Announced());
}

TEST(PeiServicesAccess, AllocatePoolBufferReturnsNullOnceThePoolIsExhausted) {
  // Room for one block of 112 with 8 bytes left; the refused request must not change the used
  // count.
  test::HostModule m(120);
  VOID *first = AllocatePoolBuffer(112);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 8, 0u);
  EXPECT_EQ(AllocatePoolBuffer(112), nullptr);
  EXPECT_EQ(m.foundation.pool.used(), 112u);
}

} // namespace
