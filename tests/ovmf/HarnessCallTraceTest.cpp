// The module's service calls as the harness (or the platform's scenario
// PEIM) logs them become the calls the model records: decoded by the
// model's decoder from the memory logged with each call, callers named at
// their linked address wherever the core loaded the image.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "Guid.h"
#include "HarnessLogDecode.h"
#include "Hex.h"
#include "LoggedMemory.h"
#include "PiPei.h"
#include "Ppi/ReadOnlyVariable2.h"

namespace {

using ovmf::DecodeHarnessLog;
using ovmf::HarnessDecodeOptions;

constexpr std::uint64_t kImageBase = 0xFFFB0000;

// The core loaded the image at 0x10000; the module got services 0xef0.
const std::string kLoaded = "scp: loaded base=10000 size=2000 entry=10100\n"
                            "scp: entry services=ef0 handle=0\n";

std::string GuidHex(const EFI_GUID &guid) {
  return pei::ToHex(pei::GuidToBytes(guid));
}

// Every address of the image is "Fn" at its offset from the link base.
HarnessDecodeOptions Tracing() {
  HarnessDecodeOptions options;
  options.trace_calls = true;
  options.image_base = kImageBase;
  options.linked_namer = [](pei::Address linked) -> std::optional<pei::CodeLocation> {
    if (linked < kImageBase)
      return std::nullopt;
    pei::CodeLocation where;
    where.address = linked;
    where.function = where.symbol = "Fn";
    where.offset = linked - kImageBase;
    where.file = "Fn.cpp";
    where.line = 7;
    return where;
  };
  return options;
}

std::string Text(const pei::ServiceCall &call, std::string_view arg) {
  for (const pei::DecodedArg &a : call.decoded) {
    if (a.name == arg)
      return a.text;
  }
  return "<no " + std::string(arg) + ">";
}

TEST(HarnessCallTrace, CallsDecodeFromTheMemoryLoggedWithThem) {
  const std::string variable_guid = GuidHex(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
  const auto run = DecodeHarnessLog(
      kLoaded +
          // LocatePpi of the variable service: its GUID, the interface stored.
          "scp: after at=20000 bytes=" + variable_guid + "\n" +
          "scp: after at=30000 bytes=00500000\n"
          "scp: call phase=entry service=LocatePpi from=10123 args=ef0,20000,0,0,30000 result=0 "
          "depth=0\n"
          // GetVariable through it: 8 bytes offered, 3 left and filled.
          "scp: before at=30010 bytes=08000000\n"
          "scp: after at=40000 bytes=410042000000\n"
          "scp: after at=20010 bytes=" +
          variable_guid +
          "\n"
          "scp: after at=30010 bytes=03000000\n"
          "scp: after at=50000 bytes=010203\n"
          "scp: call phase=notify service=GetVariable from=10200 "
          "args=5000,40000,20010,0,30010,50000 result=0\n"
          // Nothing logged of what it points at: addresses, not guesses.
          "scp: call phase=entry service=LocatePpi from=10300 args=ef0,20000,0,0,30000 "
          "result=0\n"
          "scp: call phase=entry service=ReadRegister from=10400 args=ef1,42 result=a4\n",
      Tracing());
  EXPECT_TRUE(run.report.violations.empty());
  ASSERT_EQ(run.report.calls.size(), 4u);
  const auto &locate = run.report.calls[0];
  EXPECT_EQ(locate.service, pei::Service::LocatePpi);
  EXPECT_EQ(Text(locate, "services"), "PeiServices");
  EXPECT_EQ(Text(locate, "guid"),
            "EFI_PEI_READ_ONLY_VARIABLE2_PPI {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}");
  EXPECT_EQ(Text(locate, "ppi"), "-> 0x5000 (EFI_PEI_READ_ONLY_VARIABLE2_PPI interface)");
  // Named at the call instruction's last byte, as linked; offset and
  // address are the return address's.
  ASSERT_TRUE(locate.caller);
  EXPECT_EQ(locate.caller->function, "Fn");
  EXPECT_EQ(locate.caller->offset, 0x123u);
  EXPECT_EQ(locate.caller->address, 0x10123u);
  EXPECT_EQ(locate.caller->file, "Fn.cpp");

  const auto &get = run.report.calls[1];
  EXPECT_EQ(get.phase, pei::Phase::Notify);
  EXPECT_EQ(Text(get, "self"), "EFI_PEI_READ_ONLY_VARIABLE2_PPI interface");
  EXPECT_EQ(Text(get, "name"), "\"AB\"");
  EXPECT_EQ(Text(get, "attributes"), "NULL");
  EXPECT_EQ(Text(get, "size"), "8 -> 3");
  EXPECT_EQ(Text(get, "data"), "010203");

  const auto &unlogged = run.report.calls[2];
  EXPECT_EQ(Text(unlogged, "guid"), "0x20000");
  EXPECT_EQ(Text(unlogged, "ppi"), "0x30000 (not filled)");

  const auto &read = run.report.calls[3];
  EXPECT_EQ(Text(read, "services"), "0xef1 (not the platform's services table pointer)");
  EXPECT_EQ(Text(read, "index"), "0x42");
  EXPECT_EQ(read.result, 0xa4u);
}

// A callback that an installation fires runs inside it under the real core,
// so its calls are logged first; the model records them after it.
TEST(HarnessCallTrace, NestedCallsFollowTheCallTheyRanInside) {
  auto call = [](const char *service, unsigned from, unsigned depth) {
    const std::string args = std::string(service) == "ReadRegister" ? "ef0,42" : "ef0,0";
    return fmt::format("scp: call phase=entry service={} from={:x} args={} result=0 depth={}\n",
                       service, from, args, depth);
  };
  const auto run =
      DecodeHarnessLog(kLoaded + call("ReadRegister", 0x10001, 2) + call("NotifyPpi", 0x10002, 1) +
                           call("InstallPpi", 0x10003, 0) + call("ReadRegister", 0x10004, 0) +
                           // Inside a call that never came back.
                           call("ReadRegister", 0x10005, 1),
                       Tracing());
  ASSERT_EQ(run.report.calls.size(), 5u);
  std::vector<std::uint64_t> order;
  for (const auto &c : run.report.calls)
    order.push_back(c.caller->address);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0x10003, 0x10002, 0x10001, 0x10004, 0x10005}));
}

TEST(HarnessCallTrace, GarbledCallLinesAreViolationsAndNoCall) {
  const char *lines[] = {
      "scp: call phase=entry service=Set16 from=10001 args=1,2 result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13 result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,1,2 result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,zz result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,1, result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,,1 result=0\n",
      "scp: call phase=entry service=Set8 args=13,1 result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,1\n",
      "scp: call phase=later service=Set8 from=10001 args=13,1 result=0\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,1 result=0 depth=ffffffff\n",
      "scp: call phase=entry service=Set8 from=10001 args=13,1 result=0 depth=x\n",
      "scp: after at=10 bytes=abc\n",
      "scp: before bytes=00\n",
      "scp: untraced calls=many\n",
  };
  for (const char *line : lines) {
    const auto run = DecodeHarnessLog(kLoaded + line, Tracing());
    EXPECT_TRUE(run.report.calls.empty()) << line;
    EXPECT_EQ(run.report.violations.size(), 1u) << line;
  }
}

TEST(HarnessCallTrace, CallsOnlyWhenTracedAndWhatTheLimitLeftOutSaid) {
  const std::string log = kLoaded +
                          "scp: call phase=entry service=Set8 from=10001 args=13,1f result=0\n"
                          "scp: untraced calls=7\n";
  const auto quiet = DecodeHarnessLog(log);
  EXPECT_TRUE(quiet.report.calls.empty());
  EXPECT_TRUE(quiet.report.trace.empty());
  EXPECT_TRUE(quiet.report.violations.empty());

  const auto traced = DecodeHarnessLog(log, Tracing());
  ASSERT_EQ(traced.report.calls.size(), 1u);
  EXPECT_EQ(Text(traced.report.calls[0], "value"), "31 (0x1f)");
  ASSERT_EQ(traced.report.trace.size(), 1u);
  EXPECT_EQ(traced.report.trace[0].after_calls, 1u);
  EXPECT_EQ(traced.report.trace[0].record["calls"], 7u);
}

// Callers outside the loaded image (or with no symbols) stay addresses.
TEST(HarnessCallTrace, CallersOutsideTheImageStayAddresses) {
  const std::string log =
      kLoaded + "scp: call phase=entry service=Set8 from=12001 args=13,1 result=0\n";
  const auto named_nowhere = DecodeHarnessLog(log, Tracing());
  ASSERT_EQ(named_nowhere.report.calls.size(), 1u);
  EXPECT_TRUE(named_nowhere.report.calls[0].caller->function.empty());
  EXPECT_EQ(named_nowhere.report.calls[0].caller->address, 0x12001u);
  HarnessDecodeOptions no_symbols;
  no_symbols.trace_calls = true;
  const auto bare = DecodeHarnessLog(log, no_symbols);
  ASSERT_EQ(bare.report.calls.size(), 1u);
  EXPECT_TRUE(bare.report.calls[0].caller->function.empty());
}

TEST(LoggedMemory, ReadsOnlyWhatWasLogged) {
  ovmf::LoggedMemory memory;
  memory.Add(0x100, {1, 2, 3, 4});
  memory.Add(0x104, {5, 6});
  memory.Add(0x102, {9}); // logged later: what the call left there
  memory.Add(0x200, {});
  struct Case {
    pei::Address at;
    std::size_t size;
    bool readable;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {0x100, 6, true, {1, 2, 9, 4, 5, 6}}, // across two blocks
      {0x104, 2, true, {5, 6}},
      {0x105, 2, false, {}}, // past the last byte
      {0x0ff, 1, false, {}},
      {0x200, 1, false, {}}, // an empty block holds nothing
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> out(c.size);
    EXPECT_EQ(memory.Read(c.at, out), c.readable) << std::hex << c.at;
    if (c.readable)
      EXPECT_EQ(out, c.bytes) << std::hex << c.at;
  }
  std::uint8_t byte = 0;
  EXPECT_FALSE(memory.Write(0x100, std::span(&byte, 1)));
  EXPECT_EQ(memory.ReadPointer(0x100), 0x04090201u);
}

} // namespace
