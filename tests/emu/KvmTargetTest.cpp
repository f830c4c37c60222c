// The real image on the KVM engine against the Unicorn engine: the same
// instruction counts when KVM single-steps, and entry code of our own,
// patched over the image's, that breaks the memory policy: both engines must
// say so, KVM through the checks it has instead of watches.
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "EmulatedTarget.h"
#include "KvmMachine.h"
#include "Scenario.h"
#include "SecurityConfigTokens.h"
#include "Target.h"

namespace {

std::vector<std::uint8_t> ReadImage() {
  std::ifstream file(SCP_IMAGE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::unique_ptr<emu::EmulatedTarget> Make(emu::EmulatorOptions options,
                                          std::vector<std::uint8_t> image = ReadImage()) {
  std::string error;
  auto target = emu::EmulatedTarget::Create(options, std::move(image), error);
  EXPECT_TRUE(target) << error;
  return target;
}

// What must agree between engines, as text, so that a difference reads well.
std::string Published(const pei::Report &r) {
  std::string text = fmt::format("status {:#x} announced {} notify {}\n", r.status, r.announced,
                                 r.notify_registered);
  for (const pei::PcdCall &w : r.writes) {
    text += fmt::format("{} {} token {} [{:02x}] size {} -> {:#x}\n", pei::PhaseName(w.phase),
                        pei::PcdOpName(w.op), w.token, fmt::join(w.value, " "), w.size_offered,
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

// The scenario table compares publications and measures on every row; here
// the single-stepping engine must count exactly what Unicorn counts from its
// translated blocks, repeated string instructions and all.
TEST_F(KvmTarget, SteppingCountsWhatUnicornCounts) {
  struct Case {
    const char *name;
    pei::Scenario scenario;
    std::optional<std::uint32_t> load_base;
  };
  pei::Scenario late = pei::DefaultScenario();
  late.hash_source->install = pei::InstallTime::After;
  pei::Scenario bare = pei::DefaultScenario();
  bare.variables.clear();
  bare.register_value.reset();
  bare.hash_source.reset();
  const Case cases[] = {
      {"default", pei::DefaultScenario(), std::nullopt},
      {"hash source after entry", late, std::nullopt},
      {"nothing to read", bare, std::nullopt},
      {"rebased in RAM", late, 0x00400000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu::EmulatorOptions unicorn;
    unicorn.load_base = c.load_base;
    emu::EmulatorOptions kvm = unicorn;
    kvm.engine = emu::Engine::Kvm;
    kvm.count_instructions = true;
    auto u = Make(unicorn), k = Make(kvm);
    ASSERT_TRUE(u && k);
    const pei::Report expected = pei::RunScenario(c.scenario, *u);
    ASSERT_TRUE(expected.metrics);
    ASSERT_GT(expected.metrics->instructions.value_or(0), 0u);
    const pei::Report stepped = pei::RunScenario(c.scenario, *k);
    EXPECT_EQ(Published(stepped), Published(expected));
    EXPECT_TRUE(stepped.violations.empty()) << stepped.violations.front();
    EXPECT_EQ(stepped.metrics->instructions, expected.metrics->instructions);
  }
}

// Little-endian bytes of entry code, assembled by hand.
using Code = std::vector<std::uint8_t>;

Code StoreAt(std::uint32_t address) { // mov dword [address], 1
  return {0xC7,
          0x05,
          static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 24),
          1,
          0,
          0,
          0};
}
const Code kReturnSuccess = {0x31, 0xC0, 0xC3}; // xor eax, eax; ret

Code Join(Code a, const Code &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Locates the PCD service (GUID built on the stack) and publishes token 16
// from a stack buffer it never wrote.
const Code kPublishUnwrittenStack = {
    0x8B, 0x5C, 0x24, 0x08,                         // mov ebx, [esp+8]: services
    0x83, 0xEC, 0x40,                               // sub esp, 64
    0xC7, 0x44, 0x24, 0x10, 0x58, 0x1C, 0xE8, 0x06, // PCD_PPI_GUID at [esp+16]
    0xC7, 0x44, 0x24, 0x14, 0xD7, 0x4A, 0xBC, 0x44, //
    0xC7, 0x44, 0x24, 0x18, 0x83, 0x90, 0xF1, 0x02, //
    0xC7, 0x44, 0x24, 0x1C, 0x65, 0xF7, 0x24, 0x80, //
    0x8D, 0x44, 0x24, 0x20,                         // lea eax, [esp+32]: &ppi
    0x50, 0x6A, 0x00, 0x6A, 0x00,                   // push eax; push 0; push 0
    0x8D, 0x44, 0x24, 0x1C,                         // lea eax, [esp+28]: &guid
    0x50, 0x53,                                     // push eax; push ebx
    0x8B, 0x03, 0xFF, 0x50, 0x20,                   // call [[ebx]+0x20]: LocatePpi
    0x83, 0xC4, 0x14,                               // add esp, 20
    0x8B, 0x44, 0x24, 0x20,                         // mov eax, [esp+32]: ppi
    0xC7, 0x44, 0x24, 0x24, 0x0A, 0x00, 0x00, 0x00, // size = 10 at [esp+36]
    0x8D, 0x4C, 0x24, 0x28, 0x51,                   // push &[esp+40]: never written
    0x8D, 0x4C, 0x24, 0x28, 0x51,                   // push &size
    0x6A, 0x10,                                     // push 16
    0xFF, 0x50, 0x4C,                               // call [eax+0x4C]: SetPtr
    0x83, 0xC4, 0x4C,                               // add esp, 12 + 64
    0x31, 0xC0, 0xC3,                               // xor eax, eax; ret
};

// Calls LocatePpi with nothing sensible, again and again.
const Code kCallServicesForever = {
    0x8B, 0x5C, 0x24, 0x08,                   // mov ebx, [esp+8]
    0x6A, 0x00, 0x6A, 0x00, 0x6A, 0x00, 0x6A, // push 0 x4
    0x00, 0x53,                               // push ebx
    0x8B, 0x03, 0xFF, 0x50, 0x20,             // call [[ebx]+0x20]
    0x83, 0xC4, 0x14,                         // add esp, 20
    0xEB, 0xED,                               // jmp to the first push
};

TEST_F(KvmTarget, BothEnginesReportEntryCodeThatBreaksThePolicy) {
  struct Case {
    const char *name;
    Code code;
    const char *violation; // part of a violation on both engines
  };
  const Case cases[] = {
      {"stores to the flag word", Join(StoreAt(FLAG_WORD_ADDRESS), kReturnSuccess), "read-only"},
      {"stores into pool never handed out", Join(StoreAt(0x00100800), kReturnSuccess),
       "pool memory never handed out"},
      {"publishes unwritten stack", kPublishUnwrittenStack,
       "SetPtr of token 16 publishes stack byte"},
      {"calls services without end", kCallServicesForever, "service calls without returning"},
  };
  pei::Scenario scenario = pei::DefaultScenario();
  scenario.hash_source.reset();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = ReadImage();
    std::string error;
    auto parsed = emu::ParsePeImage(image, error);
    ASSERT_TRUE(parsed) << error;
    ASSERT_LE(parsed->entry_rva + c.code.size(), image.size());
    std::copy(c.code.begin(), c.code.end(), image.begin() + parsed->entry_rva);

    pei::Report reports[2];
    for (emu::Engine engine : {emu::Engine::Unicorn, emu::Engine::Kvm}) {
      emu::EmulatorOptions options;
      options.engine = engine;
      options.service_call_cap = 1000;
      auto target = Make(options, image);
      ASSERT_TRUE(target);
      pei::Report &r = reports[engine == emu::Engine::Kvm];
      r = pei::RunScenario(scenario, *target);
      const bool said = std::any_of(r.violations.begin(), r.violations.end(), [&](auto &v) {
        return v.find(c.violation) != std::string::npos;
      });
      EXPECT_TRUE(said) << (engine == emu::Engine::Kvm ? "kvm" : "unicorn") << ": "
                        << ::testing::PrintToString(r.violations);
    }
    EXPECT_EQ(Published(reports[1]), Published(reports[0]));
  }
}

} // namespace
