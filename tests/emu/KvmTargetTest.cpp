// The real image on the KVM engine against the Unicorn engine: when KVM
// single-steps, it must count exactly what Unicorn counts from its
// translated blocks, repeated string instructions and all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "BuiltImage.h"
#include "DefaultScenario.h"
#include "ImageTarget.h"
#include "KvmTarget.h"
#include "Target.h"

namespace {

// Builds a target over the built image. Without `kvm`, `make_machine` stays as the caller left it;
// with it, the KVM maker replaces it. `options` is taken by value, so the caller can reuse the
// same settings for the other engine. A failed creation is recorded here but still returns null,
// so callers must check the result before using it.
std::unique_ptr<pei::Target> Make(emu::ImageTargetOptions options,
                                  std::optional<emu::KvmOptions> kvm = std::nullopt) {
  if (kvm)
    options.make_machine = emu::KvmMachineMaker(*kvm);
  std::string error;
  auto target = emu::ImageTarget::Create(options, test::BuiltImage(), error);
  EXPECT_TRUE(target) << error;
  return target;
}

// What must agree between engines, as text, so that a difference reads well.
std::string Published(const pei::Report &r) {
  // Instruction counts and violations are left out of this text; the test checks them separately.
  std::string text = fmt::format("status {:#x} announced {} notify {}\n", r.status, r.announced,
                                 r.notify_registered);
  for (const pei::PcdCall &w : r.writes) {
    // The value prints as two-digit hex bytes, so 0x01 0xAB reads [01 ab].
    text += fmt::format("{} {} token {} [{:02x}] size {} -> {:#x}\n", pei::PhaseName(w.phase),
                        pei::Info(w.op).name, w.token, fmt::join(w.value, " "), w.size_offered,
                        w.status);
  }
  for (const auto &[token, value] : r.tokens)
    text += fmt::format("token {} = [{:02x}]\n", token, fmt::join(value.bytes, " "));
  return text;
}

class KvmTarget : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = emu::KvmMachine::Unavailable())
      GTEST_SKIP() << "/dev/kvm is not usable here: " << *why;
  }
};

TEST_F(KvmTarget, SteppingCountsWhatUnicornCounts) {
  struct Case {
    const char *name;
    pei::Scenario scenario;
    std::optional<std::uint32_t> load_base;
  };
  pei::Scenario late = scenario::DefaultScenario();
  // This dereference relies on the default scenario having a hash source.
  late.hash_source->install = pei::InstallTime::After;
  pei::Scenario bare = scenario::DefaultScenario();
  bare.variables.clear();
  bare.register_value.reset();
  bare.hash_source.reset();
  const Case cases[] = {
      {"default", scenario::DefaultScenario(), std::nullopt},
      {"hash source after entry", late, std::nullopt},
      {"nothing to read", bare, std::nullopt},
      {"rebased in RAM", late, 0x00400000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::ImageTargetOptions unicorn;
    unicorn.load_base = c.load_base;
    // Both targets come from the same options, load base included, so only the engine differs.
    auto u = Make(unicorn), k = Make(unicorn, emu::KvmOptions{.count_instructions = true});
    ASSERT_TRUE(u && k);
    const pei::Report expected = pei::RunScenario(c.scenario, *u);
    ASSERT_TRUE(expected.metrics);
    // The counts compared below are optional, and two empty ones would be equal; requiring more
    // than zero here rules out that empty match.
    ASSERT_GT(expected.metrics->instructions.value_or(0), 0u);
    const pei::Report stepped = pei::RunScenario(c.scenario, *k);
    EXPECT_EQ(Published(stepped), Published(expected));
    // The streamed operand is evaluated only when the expectation fails, so `front()` is never
    // called on an empty list.
    EXPECT_TRUE(stepped.violations.empty()) << stepped.violations.front();
    EXPECT_EQ(stepped.metrics->instructions, expected.metrics->instructions);
  }
}

} // namespace
