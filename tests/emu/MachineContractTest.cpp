// What every engine behind the Machine interface promises, run on each: the
// Unicorn engine, and the KVM engine both time-bounded and stepping (skipped,
// with the reason, where /dev/kvm is unusable). What an engine offers beyond
// the interface (serving traps in place, the KVM engine's reserved pages)
// is tested beside that engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KvmMachine.h"
#include "UnicornMachine.h"

namespace {

using namespace std::chrono_literals;
using emu::GuestAddress;
using emu::Range;
using emu::Stop;
using Bytes = std::vector<std::uint8_t>;

// Clear of the pages the KVM engine keeps for itself (0x4000 to 0x9000).
constexpr Range kCode{0x00001000, 0x1000};
constexpr Range kTables{0x00002000, 0x1000};
constexpr GuestAddress kIdtBase = 0x00002800;
constexpr Range kStack{0x00010000, 0x10000};
constexpr std::uint32_t kStackTop = 0x00020000;
constexpr Range kData{0x00030000, 0x1000};
constexpr Range kReadOnly{0x00031000, 0x1000};
constexpr Range kFlash{0xFFF00000, 0x00100000};
constexpr GuestAddress kHole = 0x50000000;

struct Engine {
  const char *name;
  // Why this machine cannot run the engine; nothing when it can.
  std::function<std::optional<std::string>()> unavailable;
  std::function<std::unique_ptr<emu::Machine>(const emu::MachineConfig &, emu::Observer &,
                                              std::string &)>
      make;
};

std::optional<std::string> NoKvm() {
  auto why = emu::KvmMachine::Unavailable();
  return why ? std::optional<std::string>("/dev/kvm is not usable here: " + *why) : std::nullopt;
}

std::function<std::unique_ptr<emu::Machine>(const emu::MachineConfig &, emu::Observer &,
                                            std::string &)>
Kvm(emu::KvmOptions options) {
  return [options](const emu::MachineConfig &config, emu::Observer &observer, std::string &error) {
    return std::unique_ptr<emu::Machine>(emu::KvmMachine::Create(config, observer, options, error));
  };
}

const Engine kEngines[] = {
    {"unicorn", [] { return std::optional<std::string>(); },
     [](const emu::MachineConfig &config, emu::Observer &observer, std::string &error) {
       return std::unique_ptr<emu::Machine>(emu::UnicornMachine::Create(config, observer, error));
     }},
    {"kvm", NoKvm, Kvm({.count_instructions = false, .time_cap = 200ms})},
    {"kvm_stepping", NoKvm, Kvm({.count_instructions = true})},
};

struct Recorder : emu::Observer {
  std::vector<emu::GuestStore> writes;
  std::vector<GuestAddress> instructions;
  void GuestWrite(const emu::GuestStore &store) override { writes.push_back(store); }
  void Instruction(GuestAddress address) override { instructions.push_back(address); }
};

// mov dx, port; out dx, al: the trap every snippet ends with.
Bytes Out(std::uint16_t port) {
  return {0x66, 0xBA, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8), 0xEE};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

void PrintTo(const Engine *engine, std::ostream *os) {
  *os << engine->name;
}

class MachineContract : public ::testing::TestWithParam<const Engine *> {
protected:
  void SetUp() override {
    if (auto why = GetParam()->unavailable())
      GTEST_SKIP() << *why;
  }

  // The same memory map on every engine.
  std::unique_ptr<emu::Machine> Make(emu::MachineConfig config = {}) {
    std::string error;
    std::unique_ptr<emu::Machine> m = GetParam()->make(config, recorder_, error);
    EXPECT_TRUE(m) << error;
    if (!m)
      return nullptr;
    EXPECT_TRUE(m->Map(kCode, emu::kRead | emu::kExecute));
    EXPECT_TRUE(m->Map(kTables, emu::kRead));
    EXPECT_TRUE(m->Map(kStack, emu::kRead | emu::kWrite));
    EXPECT_TRUE(m->Map(kData, emu::kRead | emu::kWrite));
    EXPECT_TRUE(m->Map(kReadOnly, emu::kRead));
    EXPECT_TRUE(m->Map(kFlash, emu::kRead | emu::kExecute));
    m->LoadIdt(static_cast<std::uint32_t>(kIdtBase), 0x7FF);
    return m;
  }

  static Stop RunAt(emu::Machine &m, GuestAddress at, const Bytes &code,
                    emu::Registers registers = {}, std::uint64_t bound = 100'000) {
    EXPECT_TRUE(m.Write(at, code));
    registers.eip = static_cast<std::uint32_t>(at);
    registers.esp = kStackTop;
    m.SetRegisters(registers);
    return m.Run(bound);
  }

  Recorder recorder_;
};

// A trap's OUT ends its block with a jump, as every trap stub's does; the
// run stops past the OUT, at the latest past that jump, with nothing after
// it run, and goes on from there when run again.
TEST_P(MachineContract, APortWriteStopsPastTheOutWithTheRegistersAsTheGuestLeftThem) {
  auto m = Make();
  ASSERT_TRUE(m);
  emu::Registers in;
  in.ebx = 0x600DCAFE;
  in.ebp = 0x0000BEEF;
  in.esi = 0x11112222;
  in.edi = 0x33334444;
  // mov eax, 0x12345678; mov ecx, 0x9ABCDEF0; push eax; trap; jmp +0;
  // mov [kData], eax; trap
  const Bytes first =
      Join({{0xB8, 0x78, 0x56, 0x34, 0x12, 0xB9, 0xF0, 0xDE, 0xBC, 0x9A, 0x50}, Out(0xE005)});
  const GuestAddress after_jump = kCode.begin + first.size() + 2;
  const Bytes code = Join({first, {0xEB, 0x00, 0xA3}, Le32(kData.begin), Out(0xE006)});
  const Stop stop = RunAt(*m, kCode.begin, code, in);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  EXPECT_EQ(stop.port, 0xE005);
  const emu::Registers r = m->GetRegisters();
  EXPECT_TRUE(r.eip == kCode.begin + first.size() || r.eip == after_jump) << std::hex << r.eip;
  EXPECT_EQ(m->ReadU32(kData.begin), 0u) << "ran past the jump";
  EXPECT_EQ(r.eax, 0x12345678u);
  EXPECT_EQ(r.ecx, 0x9ABCDEF0u);
  EXPECT_EQ(r.edx & 0xFFFF, 0xE005u);
  EXPECT_EQ(r.ebx, in.ebx);
  EXPECT_EQ(r.ebp, in.ebp);
  EXPECT_EQ(r.esi, in.esi);
  EXPECT_EQ(r.edi, in.edi);
  EXPECT_EQ(r.esp, kStackTop - 4);
  EXPECT_EQ(m->ReadU32(kStackTop - 4), 0x12345678u) << "the guest's store, read by the host";
  EXPECT_EQ(r.eflags & 0x2, 0x2u);

  const Stop next = m->Run(100'000);
  ASSERT_EQ(next.kind, Stop::Kind::PortWrite) << next.reason;
  EXPECT_EQ(next.port, 0xE006);
  EXPECT_EQ(m->ReadU32(kData.begin), 0x12345678u);
}

// The module finds the services table pointer 4 bytes below the base SIDT
// stores, so the IDTR must be what LoadIdt was given.
TEST_P(MachineContract, SidtStoresWhatLoadIdtWasGiven) {
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->WriteU32(kIdtBase - 4, 0xCAFEF00D));
  // sub esp, 8; sidt [esp]; movzx ecx, word [esp]; mov eax, [esp+2]; mov ebx, [eax-4]; trap
  const Bytes code = Join({{0x83, 0xEC, 0x08, 0x0F, 0x01, 0x0C, 0x24, 0x0F, 0xB7, 0x0C, 0x24, 0x8B,
                            0x44, 0x24, 0x02, 0x8B, 0x58, 0xFC},
                           Out(0xE000)});
  ASSERT_EQ(RunAt(*m, kCode.begin, code).kind, Stop::Kind::PortWrite);
  const emu::Registers r = m->GetRegisters();
  EXPECT_EQ(r.eax, kIdtBase);
  EXPECT_EQ(r.ecx, 0x7FFu);
  EXPECT_EQ(r.ebx, 0xCAFEF00Du);
}

// Each fault ends the run with a reason naming what was refused and where,
// leaves memory as it was, and the machine serves the next run as if
// nothing had happened.
TEST_P(MachineContract, AFaultEndsTheRunUndoneAndTheMachineRunsOn) {
  struct Case {
    const char *what;
    Bytes code;
    std::string reason; // part of Stop::reason; empty: any
  };
  const Case cases[] = {
      // mov dword [kReadOnly], 0x11111111
      {"store to read-only memory", Join({{0xC7, 0x05}, Le32(kReadOnly.begin), Le32(0x11111111)}),
       fmt::format("write to read-only memory {:#x}", kReadOnly.begin)},
      // mov dword [kFlash + 0x100], eax
      {"store to flash", Join({{0xA3}, Le32(kFlash.begin + 0x100)}),
       fmt::format("write to read-only memory {:#x}", kFlash.begin + 0x100)},
      // mov eax, [kHole]
      {"load from unmapped memory", Join({{0xA1}, Le32(kHole)}),
       fmt::format("read of unmapped memory {:#x}", kHole)},
      // mov [kHole], eax
      {"store to unmapped memory", Join({{0xA3}, Le32(kHole)}),
       fmt::format("write to unmapped memory {:#x}", kHole)},
      // mov eax, kHole; jmp eax
      {"fetch from unmapped memory", Join({{0xB8}, Le32(kHole), {0xFF, 0xE0}}),
       fmt::format("fetch from unmapped memory {:#x}", kHole)},
      {"halt", {0xF4}, "(halt)"},
      {"undefined opcode", {0x0F, 0x0B}, ""},
      {"breakpoint", {0xCC}, ""},
  };
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Write(kReadOnly.begin, Bytes(4, 0xAB)));
  ASSERT_TRUE(m->Write(kFlash.begin + 0x100, Bytes(4, 0xFF)));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::Registers set;
    set.eax = 0x22222222;
    const Stop stop = RunAt(*m, kCode.begin, c.code, set);
    ASSERT_EQ(stop.kind, Stop::Kind::Fault) << stop.reason;
    EXPECT_FALSE(stop.reason.empty());
    EXPECT_NE(stop.reason.find(c.reason), std::string::npos) << stop.reason;
    EXPECT_EQ(m->ReadU32(kReadOnly.begin), 0xABABABABu);
    EXPECT_EQ(m->ReadU32(kFlash.begin + 0x100), 0xFFFFFFFFu);

    set.eax = 0x0BADF00D;
    set.ebx = 0x600DCAFE;
    ASSERT_EQ(RunAt(*m, kCode.begin + 0x800, Out(0xE001), set).kind, Stop::Kind::PortWrite);
    EXPECT_EQ(m->GetRegisters().eax, 0x0BADF00Du);
    EXPECT_EQ(m->GetRegisters().ebx, 0x600DCAFEu);
  }
}

// A runaway guest never hangs the host: bounded in instructions where the
// engine counts, by time where it does not; the next run is not cut short
// by what ended this one.
TEST_P(MachineContract, ARunawayStopsAtTheBound) {
  emu::MachineConfig config;
  config.counted = kFlash;
  auto m = Make(config);
  ASSERT_TRUE(m);
  const auto started = std::chrono::steady_clock::now();
  const Stop stop = RunAt(*m, kFlash.begin, {0xEB, 0xFE}, {}, 500); // jmp $
  EXPECT_EQ(stop.kind, Stop::Kind::Bound) << stop.reason;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  if (m->capabilities().count_instructions) {
    ASSERT_TRUE(m->CountedInstructions());
    EXPECT_GE(*m->CountedInstructions(), 500u);
    EXPECT_LE(*m->CountedInstructions(), 510u);
  }
  EXPECT_EQ(RunAt(*m, kCode.begin + 0x800, Out(0xE001)).kind, Stop::Kind::PortWrite);
}

// Only instructions in the counted range count, a repeated string
// instruction once however often it repeats, a loop once per iteration;
// an engine that cannot count says so rather than giving a figure.
TEST_P(MachineContract, CountsExactlyWhereItCanAndSaysSoWhereItCannot) {
  emu::MachineConfig config;
  config.counted = kFlash;
  auto m = Make(config);
  ASSERT_TRUE(m);
  const Bytes counted = {
      0x90,                         // nop                     1
      0xB9, 0x04, 0x00, 0x00, 0x00, // mov ecx, 4              1
      0xE2, 0xFE,                   // loop $                  4
      0xBF, 0x00, 0x00, 0x03, 0x00, // mov edi, kData          1
      0xB9, 0xC8, 0x00, 0x00, 0x00, // mov ecx, 200            1
      0xF3, 0xAA,                   // rep stosb               1
      0xB8, 0x00, 0x10, 0x00, 0x00, // mov eax, kCode          1
      0xFF, 0xE0,                   // jmp eax                 1
  };
  ASSERT_TRUE(m->Write(kCode.begin, Out(0xE002)));
  const Stop stop = RunAt(*m, kFlash.begin, counted);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  EXPECT_EQ(m->GetRegisters().ecx, 0u);
  EXPECT_EQ(m->Mismatch(kData.begin, Bytes(200, 0)), 200u) << "rep stosb stored al, 0";
  if (!m->capabilities().count_instructions) {
    EXPECT_FALSE(m->CountedInstructions());
    return;
  }
  EXPECT_EQ(m->CountedInstructions(), 11u);
  m->ResetCount();
  EXPECT_EQ(m->CountedInstructions(), 0u);
}

// Where the engine traces, the observer hears of every instruction before
// it runs, up to the trap's OUT (and the jump that ends its block, where
// the engine runs it); where it cannot, of none.
TEST_P(MachineContract, TracesEveryInstructionWhereItCan) {
  emu::MachineConfig config;
  config.trace_instructions = true;
  auto m = Make(config);
  ASSERT_TRUE(m);
  // nop; mov ecx, 3; loop $; trap; jmp +0
  const Bytes code =
      Join({{0x90, 0xB9, 0x03, 0x00, 0x00, 0x00, 0xE2, 0xFE}, Out(0xE003), {0xEB, 0x00}});
  ASSERT_EQ(RunAt(*m, kCode.begin, code).kind, Stop::Kind::PortWrite);
  if (!m->capabilities().trace_instructions) {
    EXPECT_TRUE(recorder_.instructions.empty());
    return;
  }
  const GuestAddress loop = kCode.begin + 6, trap = kCode.begin + 8;
  std::vector<GuestAddress> expected = {kCode.begin, kCode.begin + 1, loop, loop, loop,
                                        trap,        trap + 4};
  if (recorder_.instructions.size() == expected.size() + 1)
    expected.push_back(trap + 5);
  EXPECT_EQ(recorder_.instructions, expected);
}

// Watched and store-heavy regions hold what the guest stores, for the
// guest and the host alike; where the engine watches, every store into a
// watched range is reported with its size and value (and nothing outside
// it), where it cannot, nothing is.
TEST_P(MachineContract, WatchedAndStoreHeavyRegionsKeepWhatIsStored) {
  emu::MachineConfig config;
  config.watch_writes = {{kData.begin + 0x100, 0x100}};
  config.store_heavy = {kStack};
  auto m = Make(config);
  ASSERT_TRUE(m);
  // mov eax, 0x11223344; mov [kData+0x100], eax; mov [kData], eax;
  // mov word [kData+0x1FE], ax; push 0x55667788; mov ebx, [kData];
  // mov ecx, [kData+0x1FE]; mov edx, [esp]; out 0xE4, al (edx is taken)
  const Bytes code = Join({{0xB8},
                           Le32(0x11223344),
                           {0xA3},
                           Le32(kData.begin + 0x100),
                           {0xA3},
                           Le32(kData.begin),
                           {0x66, 0xA3},
                           Le32(kData.begin + 0x1FE),
                           {0x68},
                           Le32(0x55667788),
                           {0x8B, 0x1D},
                           Le32(kData.begin),
                           {0x8B, 0x0D},
                           Le32(kData.begin + 0x1FE),
                           {0x8B, 0x14, 0x24},
                           {0xE6, 0xE4}});
  const Stop stop = RunAt(*m, kCode.begin, code);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  EXPECT_EQ(stop.port, 0xE4);
  const emu::Registers r = m->GetRegisters();
  EXPECT_EQ(r.ebx, 0x11223344u);
  EXPECT_EQ(r.ecx, 0x3344u) << "a load of what a watched store left";
  EXPECT_EQ(r.edx, 0x55667788u) << "a load of what a store-heavy store left";
  EXPECT_EQ(m->ReadU32(kData.begin + 0x100), 0x11223344u);
  EXPECT_EQ(m->ReadU32(kStackTop - 4), 0x55667788u);
  if (!m->capabilities().watch_writes) {
    EXPECT_TRUE(recorder_.writes.empty());
    return;
  }
  ASSERT_EQ(recorder_.writes.size(), 2u);
  EXPECT_EQ(recorder_.writes[0].address, kData.begin + 0x100);
  EXPECT_EQ(recorder_.writes[0].size, 4u);
  EXPECT_EQ(recorder_.writes[0].value, 0x11223344u);
  EXPECT_EQ(recorder_.writes[1].address, kData.begin + 0x1FE);
  EXPECT_EQ(recorder_.writes[1].size, 2u);
  EXPECT_EQ(recorder_.writes[1].value, 0x3344u);
}

TEST_P(MachineContract, HostWritesOverCodeThatRanTakeEffect) {
  auto m = Make();
  ASSERT_TRUE(m);
  for (std::uint8_t value : {1, 2}) {
    // mov eax, value; trap
    ASSERT_EQ(RunAt(*m, kCode.begin, Join({{0xB8, value, 0, 0, 0}, Out(0xE001)})).kind,
              Stop::Kind::PortWrite);
    EXPECT_EQ(m->GetRegisters().eax, value);
  }
}

// The host's side: little-endian words, the guest's permissions ignored,
// all or nothing where a byte is unmapped, Map refusing what it cannot
// honour.
TEST_P(MachineContract, HostAccessAndTheMemoryMap) {
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Write(kData.begin, Bytes{1, 2, 3, 4}));
  EXPECT_EQ(m->ReadU32(kData.begin), 0x04030201u);
  EXPECT_TRUE(m->WriteU32(kData.begin + 4, 0x0A0B0C0Du));
  Bytes back(4);
  ASSERT_TRUE(m->Read(kData.begin + 4, back));
  EXPECT_EQ(back, (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));

  // Across two regions, and up to the end of one that borders a hole.
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(m->Write(kData.end() - 4, eight));
  Bytes eight_back(8);
  EXPECT_TRUE(m->Read(kData.end() - 4, eight_back));
  EXPECT_EQ(eight_back, eight);
  EXPECT_FALSE(m->Read(kReadOnly.end() - 4, eight_back)) << "runs off into a hole";
  EXPECT_FALSE(m->Write(kReadOnly.end() - 4, eight));
  EXPECT_EQ(m->ReadU32(kReadOnly.end() - 4), 0u) << "a write that runs off writes nothing";
  EXPECT_FALSE(m->Fill(kReadOnly.end() - 4, 8, 0x5A));
  EXPECT_EQ(m->ReadU32(kReadOnly.end() - 4), 0u) << "nor does a fill";
  EXPECT_TRUE(m->Write(kReadOnly.begin, Bytes(4, 7))) << "the host writes what the guest may not";
  EXPECT_TRUE(m->Fill(kFlash.begin, 0x2000, 0xFF));
  EXPECT_EQ(m->ReadU32(kFlash.begin + 0x1FFC), 0xFFFFFFFFu);

  // Mismatch: the first differing byte, the size where all agree, nothing
  // where a byte is unmapped.
  EXPECT_EQ(m->Mismatch(kFlash.begin, Bytes(0x2000, 0xFF)), 0x2000u);
  Bytes almost(0x2000, 0xFF);
  almost[0x1234] = 0;
  EXPECT_EQ(m->Mismatch(kFlash.begin, almost), 0x1234u);
  EXPECT_FALSE(m->Mismatch(kReadOnly.end() - 4, eight));

  EXPECT_TRUE(m->Allows(kData, emu::kRead | emu::kWrite));
  EXPECT_TRUE(m->Allows({kData.end() - 4, 8}, emu::kRead)) << "across two regions";
  EXPECT_FALSE(m->Allows({kData.end() - 4, 8}, emu::kWrite));
  EXPECT_FALSE(m->Allows({kReadOnly.begin, 0x10}, emu::kWrite));
  EXPECT_FALSE(m->Allows({kReadOnly.end() - 4, 8}, emu::kRead)) << "runs off";
  EXPECT_FALSE(m->Allows({kCode.begin, 4}, emu::kWrite));
  EXPECT_TRUE(m->Allows({kCode.begin, 4}, emu::kExecute));

  EXPECT_FALSE(m->Map(kData, emu::kRead)) << "taken";
  EXPECT_FALSE(m->Map({0x00040800, 0x1000}, emu::kRead)) << "not page-aligned";
  EXPECT_FALSE(m->Map({0x00040000, 0}, emu::kRead)) << "empty";
  EXPECT_TRUE(m->Map({0x00040000, 0x1000}, emu::kRead | emu::kWrite));
}

INSTANTIATE_TEST_SUITE_P(Engines, MachineContract,
                         ::testing::Values(&kEngines[0], &kEngines[1], &kEngines[2]),
                         [](const auto &info) { return std::string(info.param->name); });

} // namespace
