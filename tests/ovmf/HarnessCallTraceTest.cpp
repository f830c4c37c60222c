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
#include "ReportText.h"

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

std::vector<pei::ServiceCallEvent> Calls(const ovmf::HarnessRun &run) {
  return pei::ServiceCalls(run.report.trace);
}

// Each service call as the text trace shows it.
std::vector<std::string> Lines(const ovmf::HarnessRun &run) {
  std::vector<std::string> lines;
  for (const pei::ServiceCallEvent &call : Calls(run))
    lines.push_back(scenario::EventText(call));
  return lines;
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
  // Named at the call instruction's last byte, as linked; offset and
  // address are the return address's.
  const std::vector<std::string> want = {
      "entry  LocatePpi(services=PeiServices, guid=EFI_PEI_READ_ONLY_VARIABLE2_PPI "
      "{2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}, instance=0, descriptor=NULL, ppi -> 0x5000 "
      "(EFI_PEI_READ_ONLY_VARIABLE2_PPI interface)) -> EFI_SUCCESS  from Fn+0x123 (Fn.cpp:7)",
      "notify GetVariable(self=EFI_PEI_READ_ONLY_VARIABLE2_PPI interface, name=\"AB\", "
      "guid=EFI_PEI_READ_ONLY_VARIABLE2_PPI {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}, "
      "attributes=NULL, size=8 -> 3, data=010203) -> EFI_SUCCESS  from Fn+0x200 (Fn.cpp:7)",
      // Nothing logged of what it points at: addresses, not guesses.
      "entry  LocatePpi(services=PeiServices, guid=0x20000, instance=0, descriptor=NULL, "
      "ppi=0x30000 (not filled)) -> EFI_SUCCESS  from Fn+0x300 (Fn.cpp:7)",
      "entry  ReadRegister(services=0xef1 (not the platform's services table pointer), "
      "index=0x42) -> 0xa4  from Fn+0x400 (Fn.cpp:7)",
  };
  EXPECT_EQ(Lines(run), want);
  const auto calls = Calls(run);
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_TRUE(calls[0].caller);
  EXPECT_EQ(calls[0].caller->address, 0x10123u);
}

// The entry point's call and return frame the calls, as on the emulated
// target.
TEST(HarnessCallTrace, TheEntryPointsCallAndReturnAreEvents) {
  const auto run =
      DecodeHarnessLog("scp: loaded base=10000 size=2000 entry=10240\n"
                       "scp: entry services=ef0 handle=fffb7568\n"
                       "scp: call phase=entry service=Set8 from=10301 args=13,1f result=0\n"
                       "scp: returned status=80000003\n",
                       Tracing());
  std::vector<std::string> lines;
  for (const pei::TraceEvent &event : run.report.trace)
    lines.push_back(scenario::EventText(event));
  const std::vector<std::string> want = {
      "entry  call Fn(FileHandle=0xfffb7568, PeiServices)  at Fn.cpp:7",
      "entry  Set8(token=19, value=31 (0x1f)) -> EFI_SUCCESS  from Fn+0x301 (Fn.cpp:7)",
      "entry  Fn returned EFI_UNSUPPORTED",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(DecodeHarnessLog("scp: entry services=ef0 handle=0\nscp: returned status=0\n")
                  .report.trace.empty());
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
  std::vector<std::uint64_t> order;
  for (const auto &c : Calls(run))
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
    EXPECT_TRUE(Calls(run).empty()) << line;
    EXPECT_EQ(run.report.violations.size(), 1u) << line;
  }
}

TEST(HarnessCallTrace, CallsOnlyWhenTracedAndWhatTheLimitLeftOutSaid) {
  const std::string log = kLoaded +
                          "scp: call phase=entry service=Set8 from=10001 args=13,1f result=0\n"
                          "scp: untraced calls=7\n";
  const auto quiet = DecodeHarnessLog(log);
  EXPECT_TRUE(quiet.report.trace.empty());
  EXPECT_TRUE(quiet.report.violations.empty());

  const auto traced = DecodeHarnessLog(log, Tracing());
  ASSERT_EQ(traced.report.trace.size(), 3u); // after the entry point's call
  EXPECT_EQ(scenario::EventText(traced.report.trace[1]),
            "entry  Set8(token=19, value=31 (0x1f)) -> EFI_SUCCESS  from Fn+0x1 (Fn.cpp:7)");
  EXPECT_EQ(scenario::EventText(traced.report.trace[2]),
            "7 more service calls of the module were made and not traced");
}

// Callers outside the loaded image (or with no symbols) stay addresses.
TEST(HarnessCallTrace, CallersOutsideTheImageStayAddresses) {
  const std::string log =
      kLoaded + "scp: call phase=entry service=Set8 from=12001 args=13,1 result=0\n";
  const std::vector<std::string> want = {
      "entry  Set8(token=19, value=1 (0x01)) -> EFI_SUCCESS  from 0x12001"};
  EXPECT_EQ(Lines(DecodeHarnessLog(log, Tracing())), want);
  HarnessDecodeOptions no_symbols;
  no_symbols.trace_calls = true;
  EXPECT_EQ(Lines(DecodeHarnessLog(log, no_symbols)), want);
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
