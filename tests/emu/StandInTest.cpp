// Each check live: a hand-assembled stand-in (tests/emu/standins) replaces
// the image's entry point and does the one thing a check exists for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "BuiltImage.h"
#include "DefaultScenario.h"
#include "ImageFile.h"
#include "ImageTarget.h"
#include "KvmTarget.h"
#include "PeImage.h"
#include "ReportText.h"

namespace {

constexpr EFI_STATUS kAborted = 0x80000015;

// The built image with `name`'s code over its entry point.
std::vector<std::uint8_t> WithStandIn(const std::string &name) {
  const pe::ImageFile code = pe::ReadImageFile(fmt::format("{}/{}.bin", SCP_STANDIN_DIR, name));
  EXPECT_FALSE(code.error) << name << ": " << code.error.value_or("");
  std::string error;
  auto image = emu::ParsePeImage(test::BuiltImage(), error);
  EXPECT_TRUE(image) << error;
  std::vector<std::uint8_t> bytes = test::BuiltImage();
  EXPECT_LE(image->entry_rva + code.bytes.size(), bytes.size());
  std::copy(code.bytes.begin(), code.bytes.end(), bytes.begin() + image->entry_rva);
  return bytes;
}

// The options of a target on the KVM engine, bounded in time as a stand-in
// that runs away must be.
emu::ImageTargetOptions OnKvm() {
  emu::ImageTargetOptions options;
  options.make_machine = emu::KvmMachineMaker({.time_cap = std::chrono::milliseconds(50)});
  return options;
}

// Unicorn, and KVM where the kernel offers it.
std::vector<std::pair<const char *, emu::ImageTargetOptions>> Engines() {
  std::vector<std::pair<const char *, emu::ImageTargetOptions>> engines = {{"unicorn", {}}};
  if (!emu::KvmMachine::Unavailable())
    engines.emplace_back("kvm", OnKvm());
  return engines;
}

struct Case {
  const char *stand_in;
  std::vector<const char *> violations; // each a part of one reported line
  bool returns;                         // or is stopped where it faulted
  // What the KVM engine reports instead, where it words the breach
  // otherwise or, lacking write watches, cannot see it at all.
  std::optional<std::vector<const char *>> on_kvm = std::nullopt;
};

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"write_flash", {"entry: 1-byte write to read-only memory 0xff89d008"}, false},
      {"write_services_table", {"entry: 4-byte write to read-only memory 0x131020"}, false},
      {"read_unmapped", {"entry: 4-byte read of unmapped memory 0x80000000"}, false},
      {"call_null", {"fetch from unmapped memory 0x0"}, false},
      {"runaway",
       {"ran more than 1000000 instructions without returning"},
       false,
       {{"ran for more than 50 ms without returning"}}},
      {"stdcall_return", {"returned with ESP 0x1fff8, not 0x1fff0"}, true},
      {"residue",
       {"the digest published to token 26 remains on the stack",
        "a copy of the fixed field remains on the stack"},
       true},
      // Each zero-fill the module makes, skipped: part of what was left is
      // overwritten before the call returns, so no whole copy remains to be
      // found by content; the bytes the module handed over are what count.
      {"field_copy_overwritten",
       {"entry: a copy of the fixed field remains on the stack at 0x1ffbc: 8 of its 10 bytes"},
       true},
      {"digest_kept",
       {"entry: the digest published to token 26 remains on the stack at 0x1ffb8: 32 of its 32 "
        "bytes"},
       true},
      // What a byte held before its last store is seen only by watching
      // stores.
      {"digest_not_cleared_first",
       {"entry: the digest buffer handed to SetPtr of token 26 at 0x1ffc0 did not hold zeros "
        "before the published value was written into it"},
       true,
       {{}}},
      {"unwritten_setptr_buffer",
       {"SetPtr of token 16 publishes stack byte", "which was never written"},
       true,
       {{"SetPtr of token 16 publishes stack bytes at", "which still hold the paint"}}},
      // A value passed in a register or pushed leaves no paint to find.
      {"unwritten_set8_value",
       {"Set8 of token 19 passes an argument from stack byte", "which was never written"},
       true,
       {{}}},
      {"pool_overrun",
       {"4-byte write at 0x20010 by the instruction at 0x", "to pool memory never handed out"},
       true,
       {{"4 bytes of pool memory never handed out were written, the first at 0x20010"}}},
      {"write_above_stack",
       {"4-byte write at 0x20000 by the instruction at 0x", "to pool memory never handed out"},
       true,
       {{"4 bytes of pool memory never handed out were written, the first at 0x20000"}}},
      {"service_writes_to_flash",
       {"LocatePpi was asked to write 4 bytes at 0xff89d000, outside the stack and the pool"},
       true},
  };
  return cases;
}

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.stand_in;
}

class StandIn : public ::testing::TestWithParam<Case> {};

TEST_P(StandIn, TripsItsCheck) {
  const Case &c = GetParam();
  std::string error;
  auto target = emu::ImageTarget::Create({}, WithStandIn(c.stand_in), error);
  ASSERT_TRUE(target) << error;
  const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
  const std::string all = fmt::format("{}", fmt::join(report.violations, "\n"));
  for (const char *part : c.violations)
    EXPECT_NE(all.find(part), std::string::npos) << "wanted: " << part << "\ngot:\n" << all;
  EXPECT_EQ(report.status == kAborted, !c.returns) << fmt::format("{:#x}", report.status);
  // A target keeps what it followed in one dispatch for reuse in the next:
  // nothing of it may carry over into the verdicts.
  const pei::Report again = pei::RunScenario(scenario::DefaultScenario(), *target);
  EXPECT_EQ(again.violations, report.violations);
  EXPECT_EQ(again.status, report.status);
}

// The same stand-ins on the KVM engine, whose checks compare memory after
// the fact where Unicorn watches every store.
TEST_P(StandIn, TripsItsCheckOnKvm) {
  if (auto why = emu::KvmMachine::Unavailable())
    GTEST_SKIP() << "/dev/kvm is not usable here: " << *why;
  const Case &c = GetParam();
  std::string error;
  auto target = emu::ImageTarget::Create(OnKvm(), WithStandIn(c.stand_in), error);
  ASSERT_TRUE(target) << error;
  const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
  const std::string all = fmt::format("{}", fmt::join(report.violations, "\n"));
  for (const char *part : c.on_kvm.value_or(c.violations))
    EXPECT_NE(all.find(part), std::string::npos) << "wanted: " << part << "\ngot:\n" << all;
  EXPECT_EQ(report.status == kAborted, !c.returns) << fmt::format("{:#x}", report.status);
}

INSTANTIATE_TEST_SUITE_P(Checks, StandIn, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.stand_in); });

// A call that faults or runs away reads as one that never came back, named
// by the function it was in. The patched code no longer matches the debug
// companion, so the names come from the link map beside the image.
TEST(StandInFault, ReadsAsACallThatDidNotReturnWithItsFunction) {
  struct Row {
    const char *stand_in;
    const char *kind;
  };
  for (const Row &r : {Row{"read_unmapped", "fault"}, Row{"write_flash", "fault"},
                       Row{"call_null", "fault"}, Row{"runaway", "runaway"}}) {
    SCOPED_TRACE(r.stand_in);
    emu::ImageTargetOptions options;
    options.image_path = SCP_IMAGE_PATH;
    std::string error;
    auto target = emu::ImageTarget::Create(options, WithStandIn(r.stand_in), error);
    ASSERT_TRUE(target) << error;
    const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
    ASSERT_EQ(report.did_not_return.size(), 1u);
    const pei::DidNotReturn &d = report.did_not_return.front();
    EXPECT_EQ(d.call, "entry point");
    EXPECT_EQ(d.kind, r.kind);
    ASSERT_TRUE(d.where);
    EXPECT_EQ(d.where->function, "SecurityConfigPeiEntry");
    const std::string text = scenario::ReportToText(report, false);
    EXPECT_NE(text.find("entry point did not return (" + std::string(r.kind) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("at SecurityConfigPeiEntry+0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("entry point returned"), std::string::npos) << text;
  }
}

// The image never registers a callback on an installed PPI, so a stand-in
// shows the frame built for it: the callback runs, and calls a service of
// its own, before NotifyPpi returns to its caller (on Unicorn all of it
// served inside one run of the engine).
TEST(StandInCallback, FiredInsideAServiceRunsBeforeTheServiceReturns) {
  std::string error;
  auto target = emu::ImageTarget::Create({}, WithStandIn("notify_fires_inside"), error);
  ASSERT_TRUE(target) << error;
  const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
  EXPECT_TRUE(report.violations.empty()) << fmt::format("{}", fmt::join(report.violations, "\n"));
  EXPECT_EQ(report.status, EFI_SUCCESS);
  ASSERT_EQ(report.writes.size(), 2u);
  EXPECT_EQ(report.writes[0].token, 5u);
  EXPECT_EQ(report.writes[0].value, std::vector<std::uint8_t>{0}) << "the callback's write";
  EXPECT_EQ(report.writes[1].value, std::vector<std::uint8_t>{1}) << "after NotifyPpi returned";
}

// A service goes back to where it was called from, whatever it wrote: on
// Unicorn the trap is served inside the engine's run and the stub returns
// through a cell the guest cannot write, not through the stack.
TEST(StandInReturn, AServiceThatOverwroteItsReturnCellStillReturnsToItsCaller) {
  for (const auto &[engine, options] : Engines()) {
    std::string error;
    auto target = emu::ImageTarget::Create(options, WithStandIn("return_cell_overwritten"), error);
    ASSERT_TRUE(target) << engine << ": " << error;
    const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
    EXPECT_TRUE(report.violations.empty()) << engine << ":\n"
                                           << fmt::format("{}", fmt::join(report.violations, "\n"));
    EXPECT_EQ(report.status, EFI_SUCCESS) << engine;
    ASSERT_EQ(report.writes.size(), 1u) << engine << ": the caller went on";
    EXPECT_EQ(report.writes[0].token, 5u) << engine;
  }
}

// A stale return address left in the owner's frame looks like the owner's
// own. The buffer is still judged where the owner returns: cleared by then,
// it passes, though the calls after it overwrite where it was.
TEST(StandInResidue, AStaleReturnAddressAboveTheBufferDoesNotHideItsOwner) {
  for (const auto &[engine, options] : Engines()) {
    std::string error;
    auto target = emu::ImageTarget::Create(options, WithStandIn("stale_return_address"), error);
    ASSERT_TRUE(target) << engine << ": " << error;
    const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
    EXPECT_TRUE(report.violations.empty()) << engine << ":\n"
                                           << fmt::format("{}", fmt::join(report.violations, "\n"));
    EXPECT_EQ(report.status, EFI_SUCCESS) << engine;
    ASSERT_EQ(report.writes.size(), 2u) << engine;
    EXPECT_EQ(report.writes[0].token, 26u) << engine;
    EXPECT_EQ(report.writes[0].value.front(), 0x40) << engine;
    EXPECT_EQ(report.writes[1].token, 27u) << engine << ": the entry point went on after publish";
  }
}

// Where stores are watched, a byte is cleared once zero is stored into it,
// whatever is stored there next before the owner returns. (Without the
// watches only what the traps show counts, and this stand-in's reuse comes
// before any trap.)
TEST(StandInResidue, ACopyClearedAndReusedBeforeAnyTrapPassesWhereStoresAreWatched) {
  std::string error;
  auto target = emu::ImageTarget::Create({}, WithStandIn("field_cleared_then_reused"), error);
  ASSERT_TRUE(target) << error;
  ASSERT_STREQ(target->checks(), "watched");
  const pei::Report report = pei::RunScenario(scenario::DefaultScenario(), *target);
  EXPECT_TRUE(report.violations.empty()) << fmt::format("{}", fmt::join(report.violations, "\n"));
  EXPECT_EQ(report.status, EFI_SUCCESS);
  ASSERT_EQ(report.writes.size(), 1u);
  EXPECT_EQ(report.writes[0].token, 16u);
}

} // namespace
