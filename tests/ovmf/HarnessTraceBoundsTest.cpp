// The harness's call trace, compiled for the host with its log captured:
// what a hostile module or scenario hands it (a name without its NUL, a
// descriptor list without its last entry, calls without end) is logged
// within bounds, and what the bounds left out is counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "CallTrace.h"
#include "HarnessLog.h"
#include "HarnessLogDecode.h"
#include "HarnessState.h"

namespace {

std::string gCaptured;

// How many hexadecimal bytes the "after" lines of a log hold, in order.
std::vector<std::size_t> AfterBlockSizes(const std::string &log) {
  std::vector<std::size_t> sizes;
  const std::string key = " bytes=";
  for (std::size_t at = log.find("scp: after "); at != std::string::npos;
       at = log.find("scp: after ", at + 1)) {
    const std::size_t bytes = log.find(key, at) + key.size();
    sizes.push_back((log.find('\n', bytes) - bytes) / 2);
  }
  return sizes;
}

class HarnessTraceBounds : public ::testing::Test {
protected:
  void SetUp() override {
    gCaptured.clear();
    gHarness.TracedCalls = 0;
    gHarness.UntracedCalls = 0;
    gHarness.CallDepth = 0;
    gHarness.NotifyPhase = FALSE;
  }
};

TEST_F(HarnessTraceBounds, ANameWithoutItsNulIsCutAtTheLimit) {
  const std::u16string endless(4 * TRACE_MAX_NAME_CHARS, u'A');
  const std::u16string short_name = u"VBC";
  TraceName(endless.c_str());
  TraceName(short_name.c_str());
  TraceName(nullptr);
  EXPECT_EQ(AfterBlockSizes(gCaptured),
            (std::vector<std::size_t>{2 * TRACE_MAX_NAME_CHARS, 2 * (short_name.size() + 1)}));
}

TEST_F(HarnessTraceBounds, AListWithoutItsLastEntryStopsAtTheLimit) {
  EFI_GUID guid{};
  std::vector<EFI_PEI_PPI_DESCRIPTOR> endless(4 * TRACE_MAX_LIST_ENTRIES,
                                              {EFI_PEI_PPI_DESCRIPTOR_PPI, &guid, nullptr});
  TraceList(endless.data());
  // Each entry and its GUID.
  EXPECT_EQ(AfterBlockSizes(gCaptured).size(), 2 * TRACE_MAX_LIST_ENTRIES);

  gCaptured.clear();
  endless[1].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  endless[0].Guid = nullptr; // no GUID to follow
  TraceList(endless.data());
  EXPECT_EQ(AfterBlockSizes(gCaptured),
            (std::vector<std::size_t>{sizeof(EFI_PEI_PPI_DESCRIPTOR),
                                      sizeof(EFI_PEI_PPI_DESCRIPTOR), sizeof(EFI_GUID)}));
}

TEST_F(HarnessTraceBounds, CallsPastTheLimitAreCountedAndSaid) {
  const UINT32 args[] = {19, 1};
  for (UINT32 i = 0; i < TRACE_MAX_CALLS + 5; ++i) {
    if (TraceBegin())
      TraceCall("Set8", reinterpret_cast<VOID *>(std::uintptr_t{0x10010}), args, 2, 0);
  }
  LogUntracedCalls();
  ovmf::HarnessDecodeOptions options;
  options.trace_calls = true;
  const auto run = ovmf::DecodeHarnessLog(
      "scp: loaded base=10000 size=100 entry=10000\nscp: entry services=ef0\n" + gCaptured,
      options);
  EXPECT_TRUE(run.report.violations.empty());
  EXPECT_EQ(pei::ServiceCalls(run.report.trace).size(), TRACE_MAX_CALLS);
  ASSERT_FALSE(run.report.trace.empty());
  const auto *note = std::get_if<pei::NoteEvent>(&run.report.trace.back());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text, "5 more service calls of the module were made and not traced");
}

} // namespace

// The debug console, captured.
VOID LogText(IN CONST char *Text) {
  gCaptured += Text;
}

VOID LogHex(IN UINT32 Value) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%x", Value);
  gCaptured += digits;
}

VOID LogBytes(IN CONST UINT8 *Bytes, IN UINTN Size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (UINTN i = 0; i < Size; ++i) {
    gCaptured += kDigits[Bytes[i] >> 4];
    gCaptured += kDigits[Bytes[i] & 0xF];
  }
}

VOID LogBegin(IN CONST char *Event) {
  gCaptured += "scp: ";
  gCaptured += Event;
}

VOID LogField(IN CONST char *Key, IN UINT32 Value) {
  gCaptured += " ";
  gCaptured += Key;
  gCaptured += "=";
  LogHex(Value);
}

VOID LogEnd(VOID) {
  gCaptured += "\n";
}
