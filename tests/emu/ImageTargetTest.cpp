// The real image in emulation beyond what the scenario table compares: an
// engine reused run after run, the trace, the metrics, load bases and
// images it refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "BuiltImage.h"
#include "DefaultScenario.h"
#include "GuestLayout.h"
#include "Hex.h"
#include "HostTarget.h"
#include "ImageTarget.h"
#include "KvmMachine.h"
#include "KvmTarget.h"
#include "ReportText.h"
#include "SecurityConfigTokens.h"

namespace {

std::unique_ptr<emu::ImageTarget> Emulated(emu::ImageTargetOptions options = {}) {
  std::string error;
  auto target = emu::ImageTarget::Create(options, test::BuiltImage(), error);
  EXPECT_TRUE(target) << error;
  return target;
}

// The parts of a report both targets produce, one line per fact.
std::vector<std::string> Published(const pei::Report &r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("status {:#x}", r.status));
  for (const pei::PcdCall &w : r.writes) {
    lines.push_back(fmt::format("write {} {} {} {} size {} -> {:#x}", pei::PhaseName(w.phase),
                                w.token, pei::Info(w.op).name, pei::ToHex(w.value), w.size_offered,
                                w.status));
  }
  for (const auto &[token, value] : r.tokens)
    lines.push_back(fmt::format("token {} = {}", token, pei::ToHex(value.bytes)));
  lines.push_back(
      fmt::format("announced {} notify_registered {}", r.announced, r.notify_registered));
  return lines;
}

struct Platform {
  const char *name;
  std::function<void(pei::Scenario &)> change;
};

const std::vector<Platform> &Platforms() {
  static const std::vector<Platform> platforms = {
      {"default", [](pei::Scenario &) {}},
      {"hash_source_after",
       [](pei::Scenario &s) { s.hash_source->install = pei::InstallTime::After; }},
      {"hash_source_never", [](pei::Scenario &s) { s.hash_source.reset(); }},
      {"two_instances_after",
       [](pei::Scenario &s) {
         s.hash_source->install = pei::InstallTime::After;
         s.hash_source->extra_instances = {std::vector<std::uint8_t>(53, 0x77)};
       }},
      {"short_variables_and_bits_3_4",
       [](pei::Scenario &s) {
         s.variables[0].data.resize(20);
         s.variables[1].data.resize(2);
         s.flag_word = 0x0018;
       }},
      {"pool_too_small", [](pei::Scenario &s) { s.pool_bytes = 100; }},
  };
  return platforms;
}

pei::Scenario Make(const Platform &p) {
  pei::Scenario s = scenario::DefaultScenario();
  p.change(s);
  return s;
}

// One engine serves dispatch after dispatch: nothing a run leaves behind
// (stack, pool, placed interfaces, flash contents) may reach the next.
TEST(ImageTarget, AReusedEngineReportsWhatAFreshOneReports) {
  auto reused = Emulated();
  ASSERT_TRUE(reused);
  for (const Platform &p : Platforms()) {
    const pei::Scenario s = Make(p);
    auto fresh = Emulated();
    const pei::Report expected = pei::RunScenario(s, *fresh);
    const pei::Report actual = pei::RunScenario(s, *reused);
    EXPECT_EQ(Published(actual), Published(expected)) << p.name;
    EXPECT_EQ(actual.metrics->instructions, expected.metrics->instructions) << p.name;
    EXPECT_EQ(actual.metrics->stack_bytes, expected.metrics->stack_bytes) << p.name;
    EXPECT_EQ(actual.violations, expected.violations) << p.name;
  }
}

// Without the checks that watch every store, a dispatch publishes and
// measures the same.
TEST(ImageTarget, WithoutPerAccessChecksReportsTheSame) {
  emu::ImageTargetOptions fast;
  fast.checks = emu::ImageTargetOptions::Checks::Compared;
  auto unchecked = Emulated(fast);
  auto checked = Emulated();
  for (const Platform &p : Platforms()) {
    const pei::Scenario s = Make(p);
    const pei::Report expected = pei::RunScenario(s, *checked);
    const pei::Report actual = pei::RunScenario(s, *unchecked);
    EXPECT_EQ(Published(actual), Published(expected)) << p.name;
    EXPECT_EQ(actual.metrics->instructions, expected.metrics->instructions) << p.name;
    EXPECT_EQ(actual.metrics->stack_bytes, expected.metrics->stack_bytes) << p.name;
    EXPECT_TRUE(actual.violations.empty()) << p.name;
  }
}

// A pool larger than the 64 KiB first mapped: with enough late hash sources
// the module's contexts run past it, and every one must still land in memory
// the module may use, on each engine and each kind of check, as on the host
// build. A target whose window grew then runs an ordinary platform cleanly.
TEST(ImageTarget, APoolBeyondTheFirstWindowIsAllMemoryTheModuleMayUse) {
  pei::Scenario big = scenario::DefaultScenario();
  big.pool_bytes = 1u << 20;
  big.hash_source->install = pei::InstallTime::After;
  big.hash_source->extra_instances.assign(620, big.hash_source->interface);
  host::HostTarget host;
  const pei::Report expected = pei::RunScenario(big, host);
  ASSERT_GT(expected.writes.size(), 2 * 620u);

  struct Engine {
    const char *name;
    emu::ImageTargetOptions options;
  };
  std::vector<Engine> engines = {{"unicorn watched", {}}, {"unicorn compared", {}}};
  engines[1].options.checks = emu::ImageTargetOptions::Checks::Compared;
  if (!emu::KvmMachine::Unavailable()) {
    engines.push_back({"kvm", {}});
    engines.back().options.make_machine = emu::KvmMachineMaker({});
  }
  for (const Engine &e : engines) {
    std::string error;
    auto target = emu::ImageTarget::Create(e.options, test::BuiltImage(), error);
    ASSERT_TRUE(target) << e.name << ": " << error;
    const pei::Report actual = pei::RunScenario(big, *target);
    EXPECT_EQ(Published(actual), Published(expected)) << e.name;
    EXPECT_TRUE(actual.violations.empty()) << e.name << ": " << actual.violations.front();
    EXPECT_GT(actual.metrics->pool_bytes, emu::layout::kPoolWindow.size) << e.name;
    const pei::Report after = pei::RunScenario(scenario::DefaultScenario(), *target);
    EXPECT_TRUE(after.violations.empty()) << e.name;
    EXPECT_EQ(Published(after), Published(pei::RunScenario(scenario::DefaultScenario(), host)))
        << e.name;
  }
}

// The flag word is read a byte at a time for bits 2, 3 and 4 and as a word
// for bit 9, afresh for each test; the field a byte at a time. The image's
// reads are what the trace shows, placed among the service calls where
// they happened.
TEST(ImageTarget, TraceShowsFlashReadsAtTheirWidthsAmongTheServiceCalls) {
  emu::ImageTargetOptions options;
  options.image_path = SCP_IMAGE_PATH; // its symbols name the callers
  options.trace_level = 1;
  auto emulated = Emulated(options);
  const pei::Scenario s = scenario::DefaultScenario();
  const pei::Report report = pei::RunScenario(s, *emulated, {.trace_calls = true});

  std::vector<std::string> expected_reads = {"read8 0xff89d008", "read16 0xff89d008",
                                             "read8 0xff89d008"};
  for (unsigned i = 0; i < FIXED_FIELD_SIZE; ++i)
    expected_reads.push_back(fmt::format("read8 {:#x}", FIXED_FIELD_ADDRESS + i));
  std::vector<std::string> reads;
  const pei::FlashReadEvent *first_read = nullptr;
  const pei::ServiceCallEvent *before = nullptr; // the last service call before the first read
  for (const pei::TraceEvent &event : report.trace) {
    if (const auto *read = std::get_if<pei::FlashReadEvent>(&event)) {
      reads.push_back(fmt::format("read{} {:#x}", read->width, read->address));
      if (first_read == nullptr)
        first_read = read;
    } else if (const auto *call = std::get_if<pei::ServiceCallEvent>(&event);
               call != nullptr && first_read == nullptr) {
      before = call;
    }
  }
  EXPECT_EQ(reads, expected_reads);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "read16 0xff89d008"), 1);
  ASSERT_NE(first_read, nullptr);
  EXPECT_TRUE(scenario::EventText(*first_read)
                  .starts_with("entry  flash read8 0xff89d008 -> 0x04  (FLAG_WORD_ADDRESS)  from "
                               "ReadPhysical8 in "))
      << scenario::EventText(*first_read);
  // The caller is the loading instruction itself, in the image's physical
  // read helper.
  ASSERT_TRUE(first_read->caller);
  EXPECT_EQ(first_read->caller->file, "PeiAccess/Ia32/CpuAccess.cpp");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->service, pei::Service::Set8)
      << "the flag word is read once the variables are published";
  EXPECT_EQ(before->args[0], 23u);

  options.trace_level = 2;
  auto instructions = Emulated(options);
  const pei::Report detailed = pei::RunScenario(s, *instructions);
  const std::string entry = fmt::format("entry  {:#010x}: ", instructions->entry());
  EXPECT_TRUE(
      std::any_of(detailed.trace.begin(), detailed.trace.end(), [&](const pei::TraceEvent &e) {
        return scenario::EventText(e).starts_with(entry);
      }));
  EXPECT_GT(detailed.trace.size(), *detailed.metrics->instructions);
}

// Contract figures of the default platform. Pool use is exact: one 112-byte
// hash context per publication.
TEST(EmulatedMetrics, DefaultPlatformStaysWithinItsBudgets) {
  auto emulated = Emulated();
  pei::Scenario s = scenario::DefaultScenario();
  const pei::Report with_hash = pei::RunScenario(s, *emulated);
  ASSERT_TRUE(with_hash.metrics && with_hash.metrics->instructions);
  EXPECT_EQ(with_hash.metrics->pool_bytes, 112u);
  EXPECT_LE(with_hash.metrics->stack_bytes, 1024u);
  EXPECT_GT(with_hash.metrics->stack_bytes, 0u);
  EXPECT_LE(*with_hash.metrics->instructions, 5000u);

  s.hash_source->install = pei::InstallTime::After;
  s.hash_source->extra_instances = {std::vector<std::uint8_t>(53, 0)};
  EXPECT_EQ(pei::RunScenario(s, *emulated).metrics->pool_bytes, 2 * 112u) << "two callbacks";
}

pei::Report WithoutHash() {
  pei::Scenario s = scenario::DefaultScenario();
  s.hash_source.reset();
  return pei::RunScenario(s, *Emulated());
}

TEST(EmulatedMetrics, WithoutHashStaysWithinTheBudgetOf800Instructions) {
  const pei::Report r = WithoutHash();
  EXPECT_LE(*r.metrics->instructions, 800u);
  EXPECT_EQ(r.metrics->pool_bytes, 0u);
}

TEST(ImageTarget, RefusesLoadBasesWhereTheImageCannotRun) {
  struct Case {
    std::uint32_t base;
    const char *error;
  } cases[] = {
      {0x00001000, "belongs to the emulated platform"},
      {0xFEFFF000, "straddle the flash window"},
      {0xFF89C000, "cover the flag word and fixed field"},
      {0xFFFFF000, "does not fit below 4 GB"},
  };
  for (const Case &c : cases) {
    emu::ImageTargetOptions options;
    options.load_base = c.base;
    std::string error;
    EXPECT_FALSE(emu::ImageTarget::Create(options, test::BuiltImage(), error));
    EXPECT_NE(error.find(c.error), std::string::npos) << fmt::format("{:#x}: {}", c.base, error);
  }
}

TEST(ImageTarget, AnUnreadableOrBrokenImageIsAnErrorNamingTheFile) {
  emu::ImageTargetOptions options;
  options.image_path = "/nonexistent/SecurityConfigPei.efi";
  std::string error;
  EXPECT_FALSE(emu::MakeImageTarget(options, error));
  EXPECT_EQ(error.rfind("/nonexistent/SecurityConfigPei.efi: ", 0), 0u) << error;

  std::vector<std::uint8_t> truncated(test::BuiltImage().begin(), test::BuiltImage().begin() + 300);
  EXPECT_FALSE(emu::ImageTarget::Create({}, truncated, error));
  EXPECT_FALSE(error.empty());
}

} // namespace
