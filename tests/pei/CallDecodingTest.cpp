// A service call's arguments decoded from a snapshot of memory, as every
// target decodes them: the typed values a reader sees, before and after
// the call, and the numbers where nothing can be followed.
#include <gtest/gtest.h>

#include <variant>

#include "CallDecoding.h"
#include "FlatMemory.h"
#include "Guid.h"
#include "Guid/SecurityConfigVariables.h"
#include "Ppi/Pcd.h"

namespace {

using namespace pei;

// Returns the alternative the argument holds. A mismatch is recorded as a non-fatal failure and a
// static default T is returned, so the caller's next expectation still has a valid object to read;
// T must be default constructible.
template <typename T> const T &As(const DecodedArg &a) {
  const T *value = std::get_if<T>(&a.value);
  if (value == nullptr)
    ADD_FAILURE() << a.name << " holds alternative " << a.value.index();
  static const T kNone{};
  return value != nullptr ? *value : kNone;
}

// Compares the text FormatGuid gives for each, not the fields themselves.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return FormatGuid(a) == FormatGuid(b);
}

// GetVariable(self, name, guid, attributes, size, data) as the module
// passes it, with the size cell holding `offered` before the call.
struct VariableCall {
  // Declared first because members are initialised in order: the addresses below come from its
  // Put, and args and context use them in turn. As context points at this member, a copy of the
  // struct would still decode from the original's memory.
  test::FlatMemory memory;
  Address name = memory.Put(u"VBC");
  Address guid = memory.Put(VBC_VARIABLE_GUID);
  Address size = memory.PutU32s({0});
  // Seven words give 28 bytes, room for the largest size the tests offer, 25.
  Address data = memory.PutU32s({0, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint64_t> args{0x131300, name, guid, 0, size, data};
  DecodeContext context{&memory, 0x131ffc, nullptr, nullptr};

  // Plays a whole call: the size cell holds `offered`, the in values are read, then the cell and
  // the buffer are overwritten as the service would do, and the decoding follows.
  std::vector<DecodedArg> Run(std::uint32_t offered, std::uint32_t left, EFI_STATUS status) {
    memory.WriteUint(size, offered, 4);
    // Must come before the next write: the same cell carries the size in and the size out, and
    // `offered` is gone afterwards.
    const auto in = ReadInValues(Info(Service::GetVariable), args, context);
    memory.WriteUint(size, left, 4);
    memory.Write(data, std::vector<std::uint8_t>{0xa0, 0xa1, 0xa2});
    return DecodeArguments(Info(Service::GetVariable), args, in, status, context);
  }
};

TEST(CallDecoding, AVariableReadReadsNameGuidSizesAndTheBytesTheSizeLeftCovers) {
  VariableCall call;
  // Offers 25 bytes and leaves 3, so a decoder that sized the data by the value going in would
  // show 25 bytes instead of a0 a1 a2.
  const std::vector<DecodedArg> got = call.Run(25, 3, EFI_SUCCESS);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "self");
  EXPECT_EQ(As<arg::Raw>(got[0]).value, 0x131300u) << "no PPI database: no interface name";
  EXPECT_EQ(As<arg::Char16Name>(got[1]).units, u"VBC");
  EXPECT_FALSE(As<arg::Char16Name>(got[1]).cut);
  EXPECT_TRUE(SameGuid(As<arg::Guid>(got[2]).guid, VBC_VARIABLE_GUID));
  EXPECT_EQ(As<arg::Guid>(got[2]).name, "VBC_VARIABLE");
  EXPECT_EQ(As<arg::Guid>(got[2]).c_name, "gVbcVariableGuid");
  // The attributes pointer was passed as 0.
  EXPECT_TRUE(std::holds_alternative<arg::Null>(got[3].value));
  EXPECT_EQ(As<arg::SizeInOut>(got[4]).in, 25u);
  EXPECT_EQ(As<arg::SizeInOut>(got[4]).out, 3u);
  EXPECT_EQ(As<arg::Bytes>(got[5]).bytes, (std::vector<std::uint8_t>{0xa0, 0xa1, 0xa2}));
  EXPECT_FALSE(As<arg::Bytes>(got[5]).cut);
}

TEST(CallDecoding, WhatAFailedCallWasToFillInIsNotRead) {
  VariableCall call;
  // Two bytes offered, 25 needed. The status is an error, yet the size cell is still read back;
  // only the data buffer is left alone.
  const std::vector<DecodedArg> got = call.Run(2, 25, EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(As<arg::SizeInOut>(got[4]).out, 25u) << "the size needed is the answer";
  EXPECT_EQ(As<arg::NotFilled>(got[5]).at, call.data);
}

TEST(CallDecoding, PointersStayNumbersWhereNothingCanBeFollowed) {
  VariableCall call;
  // Only the decoder loses its view of memory; Run still writes the cells through the fixture's
  // own member.
  call.context.memory = nullptr;
  const std::vector<DecodedArg> got = call.Run(25, 25, EFI_SUCCESS);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(As<arg::Raw>(got[1]).value, call.name);
  EXPECT_EQ(As<arg::Raw>(got[2]).value, call.guid);
  EXPECT_EQ(As<arg::Raw>(got[4]).value, call.size);
  EXPECT_EQ(As<arg::NotFilled>(got[5]).at, call.data) << "no size to read it by";

  // A name running off the readable memory stays its address; one with no
  // NUL among the units read is cut.
  test::FlatMemory memory(0x1000);
  // One past the last readable byte, 0x11000. The 'A' fills the final two bytes, so looking for
  // its NUL leaves the block.
  const Address end = test::FlatMemory::kBase + 0x1000;
  memory.WriteUint(end - 2, 'A', 2);
  // 200 units with no NUL among them; decoding stops after 128 and marks the name cut.
  const std::vector<std::uint16_t> long_name(200, 'x');
  const Address long_at = memory.Put(long_name.data(), long_name.size() * 2);
  const std::vector<std::uint64_t> args{0, end - 2, 0, 0, 0, 0};
  const DecodeContext context{&memory, 0, nullptr, nullptr};
  const ServiceInfo &info = Info(Service::GetVariable);
  const auto off_the_end =
      DecodeArguments(info, args, ReadInValues(info, args, context), EFI_NOT_FOUND, context);
  EXPECT_EQ(As<arg::Raw>(off_the_end[1]).value, end - 2);
  const std::vector<std::uint64_t> long_args{0, long_at, 0, 0, 0, 0};
  const auto cut = DecodeArguments(info, long_args, ReadInValues(info, long_args, context),
                                   EFI_NOT_FOUND, context);
  EXPECT_TRUE(As<arg::Char16Name>(cut[1]).cut);
  EXPECT_EQ(As<arg::Char16Name>(cut[1]).units, std::u16string(128, u'x'));
}

TEST(CallDecoding, ALocatedPpiIsNamedByItsInterfaceAndTheTablePointerIsChecked) {
  test::FlatMemory memory;
  PpiDatabase ppis;
  PendingCallbacks fire;
  ppis.InstallPlatformPpi(memory, PCD_PPI_GUID, 0x131200, fire);
  const Address guid = memory.Put(PCD_PPI_GUID);
  // The cell already holds what the service would have written: the interface address installed
  // above, which is how the output gets its name.
  const Address ppi_out = memory.PutU32s({0x131200});
  const DecodeContext context{&memory, 0x131ffc, &ppis, nullptr};
  const ServiceInfo &info = Info(Service::LocatePpi);
  // The first value equals the services pointer in the context, the second does not.
  for (const std::uint64_t services : {0x131ffcu, 0x2000u}) {
    const std::vector<std::uint64_t> args{services, guid, 0, 0, ppi_out};
    const auto got =
        DecodeArguments(info, args, ReadInValues(info, args, context), EFI_SUCCESS, context);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(As<arg::ServicesPointer>(got[0]).the_platforms, services == 0x131ffc);
    EXPECT_EQ(As<arg::Guid>(got[1]).name, "PCD_PPI");
    // Instance 0 is a plain number and stays an Integer, while the 0 passed as a pointer after it
    // becomes Null.
    EXPECT_EQ(As<arg::Integer>(got[2]).form, arg::Integer::Form::Decimal);
    EXPECT_TRUE(std::holds_alternative<arg::Null>(got[3].value));
    EXPECT_EQ(As<arg::Output>(got[4]).value, 0x131200u);
    EXPECT_EQ(As<arg::Output>(got[4]).interface, "PCD_PPI interface");
  }
}

} // namespace
