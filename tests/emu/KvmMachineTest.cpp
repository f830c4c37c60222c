// The KVM engine on hand-assembled guest code: traps, the IDT convention,
// the faults a memory map without watches still catches, the bounds that
// keep a runaway guest from hanging the host, and exact counts when stepping.
#include <chrono>

#include <gtest/gtest.h>

#include "KvmMachine.h"

namespace {

using namespace std::chrono_literals;
using emu::GuestAddress;
using emu::Range;
using emu::Stop;

constexpr Range kCode{0x00001000, 0x1000};
constexpr Range kTables{0x00002000, 0x1000};
constexpr GuestAddress kIdtBase = 0x00002800;
constexpr Range kStack{0x00010000, 0x10000};
constexpr Range kFlash{0xFF000000, 0x01000000};
constexpr std::uint32_t kStackTop = 0x00020000;

// mov dx, port; out dx, al -- the trap every snippet below ends with.
std::vector<std::uint8_t> Out(std::uint16_t port) {
  return {0x66, 0xBA, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8), 0xEE};
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Recorder : emu::Observer {
  std::vector<GuestAddress> instructions;
  void Instruction(GuestAddress address) override { instructions.push_back(address); }
};

class KvmMachineTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = emu::KvmMachine::Unavailable())
      GTEST_SKIP() << "/dev/kvm is not usable here: " << *why;
  }

  std::unique_ptr<emu::KvmMachine> Make(emu::KvmOptions options = {},
                                        emu::MachineConfig config = {}) {
    std::string error;
    auto machine = emu::KvmMachine::Create(config, recorder_, options, error);
    EXPECT_TRUE(machine) << error;
    if (!machine)
      return nullptr;
    EXPECT_TRUE(machine->Map(kCode, emu::kRead | emu::kExecute));
    EXPECT_TRUE(machine->Map(kTables, emu::kRead));
    EXPECT_TRUE(machine->Map(kStack, emu::kRead | emu::kWrite));
    EXPECT_TRUE(machine->Map(kFlash, emu::kRead | emu::kExecute));
    machine->LoadIdt(static_cast<std::uint32_t>(kIdtBase), 0x7FF);
    return machine;
  }

  static Stop RunAt(emu::KvmMachine &m, GuestAddress at, std::span<const std::uint8_t> code,
                    emu::Registers registers = {}, std::uint64_t bound = 1'000'000) {
    EXPECT_TRUE(m.Write(at, code));
    registers.eip = static_cast<std::uint32_t>(at);
    registers.esp = kStackTop;
    m.SetRegisters(registers);
    return m.Run(bound);
  }

  Recorder recorder_;
};

TEST_F(KvmMachineTest, PortWriteStopsPastTheOutWithRegistersIntact) {
  auto m = Make();
  ASSERT_TRUE(m);
  // mov eax, 0x12345678; mov ecx, 0x9ABCDEF0; trap
  const auto code =
      Join({{0xB8, 0x78, 0x56, 0x34, 0x12, 0xB9, 0xF0, 0xDE, 0xBC, 0x9A}, Out(0xE005)});
  const Stop stop = RunAt(*m, kCode.begin, code);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  EXPECT_EQ(stop.port, 0xE005);
  const emu::Registers r = m->GetRegisters();
  EXPECT_EQ(r.eip, kCode.begin + code.size());
  EXPECT_EQ(r.eax, 0x12345678u);
  EXPECT_EQ(r.ecx, 0x9ABCDEF0u);
  EXPECT_EQ(r.esp, kStackTop);
}

// The module finds the services table pointer 4 bytes below the base that
// SIDT stores, so the IDTR must be what LoadIdt was given.
TEST_F(KvmMachineTest, SidtFindsTheWordBelowTheIdtBase) {
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->WriteU32(kIdtBase - 4, 0xCAFEF00D));
  // sub esp, 8; sidt [esp]; mov eax, [esp+2]; mov ebx, [eax-4]; trap
  const auto code =
      Join({{0x83, 0xEC, 0x08, 0x0F, 0x01, 0x0C, 0x24, 0x8B, 0x44, 0x24, 0x02, 0x8B, 0x58, 0xFC},
            Out(0xE000)});
  ASSERT_EQ(RunAt(*m, kCode.begin, code).kind, Stop::Kind::PortWrite);
  EXPECT_EQ(m->GetRegisters().eax, kIdtBase);
  EXPECT_EQ(m->GetRegisters().ebx, 0xCAFEF00Du);
}

// Every fault ends the run; the machine then serves the next call as if
// nothing had happened (a half-done access is not finished over it later).
TEST_F(KvmMachineTest, FaultsStopTheRunAndLeaveTheMachineUsable) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> code;
    const char *reason; // part of Stop::reason
  };
  const Case cases[] = {
      // mov dword [0xFF000100], 0x11111111
      {"store to flash",
       {0xC7, 0x05, 0x00, 0x01, 0x00, 0xFF, 0x11, 0x11, 0x11, 0x11},
       "write to read-only memory 0xff000100"},
      // mov eax, [0x50000000]
      {"load from a hole", {0xA1, 0x00, 0x00, 0x00, 0x50}, "read of unmapped memory 0x50000000"},
      // mov [0x50000000], eax
      {"store to a hole", {0xA3, 0x00, 0x00, 0x00, 0x50}, "write to unmapped memory 0x50000000"},
      // mov eax, 0x40000000; jmp eax
      {"fetch from a hole", {0xB8, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xE0}, "0x40000000"},
      {"invalid opcode", {0x0F, 0x0B}, "exception"},
      {"halt", {0xF4}, "halt"},
  };
  auto m = Make();
  ASSERT_TRUE(m);
  const std::uint8_t before[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(m->Write(0xFF000100, before));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Stop stop = RunAt(*m, kCode.begin, c.code);
    ASSERT_EQ(stop.kind, Stop::Kind::Fault);
    EXPECT_NE(stop.reason.find(c.reason), std::string::npos) << stop.reason;

    emu::Registers set;
    set.eax = 0x0BADF00D;
    set.ebx = 0x600DCAFE;
    ASSERT_EQ(RunAt(*m, kCode.begin + 0x800, Out(0xE001), set).kind, Stop::Kind::PortWrite);
    EXPECT_EQ(m->GetRegisters().eax, 0x0BADF00Du);
    EXPECT_EQ(m->GetRegisters().ebx, 0x600DCAFEu);
  }
  EXPECT_EQ(m->ReadU32(0xFF000100), 0xFFFFFFFFu);
}

TEST_F(KvmMachineTest, ARunawayGuestIsStoppedByTheTimeCap) {
  auto m = Make({.count_instructions = false, .time_cap = 50ms});
  ASSERT_TRUE(m);
  const auto started = std::chrono::steady_clock::now();
  const Stop stop = RunAt(*m, kCode.begin, std::vector<std::uint8_t>{0xEB, 0xFE}); // jmp $
  EXPECT_EQ(stop.kind, Stop::Kind::Bound) << stop.reason;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(m->CountedInstructions());
  // The next run is not cut short by what ended this one.
  EXPECT_EQ(RunAt(*m, kCode.begin + 0x800, Out(0xE001)).kind, Stop::Kind::PortWrite);
}

// Only instructions inside the counted range count, a repeated string
// instruction counts once however many times it iterates, and the trap's own
// OUT counts where it lies.
TEST_F(KvmMachineTest, SteppingCountsExactlyAndBoundsInInstructions) {
  emu::MachineConfig config;
  config.counted = kFlash;
  config.trace_instructions = true;
  auto m = Make({.count_instructions = true}, config);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->capabilities().count_instructions);
  // In flash: nop; mov ecx, 4; loop $ (4 times); mov edi, esp-64 (lea edi,[esp-64]);
  // mov ecx, 7; rep stosb; jmp to the trap in the code page.
  const std::vector<std::uint8_t> counted = {
      0x90,                         // nop                     1
      0xB9, 0x04, 0x00, 0x00, 0x00, // mov ecx, 4              1
      0xE2, 0xFE,                   // loop $                  4
      0x8D, 0x7C, 0x24, 0xC0,       // lea edi, [esp-64]       1
      0xB9, 0x07, 0x00, 0x00, 0x00, // mov ecx, 7              1
      0xF3, 0xAA,                   // rep stosb               1
      0xB8, 0x00, 0x10, 0x00, 0x00, // mov eax, 0x1000         1
      0xFF, 0xE0,                   // jmp eax                 1
  };
  ASSERT_TRUE(m->Write(kCode.begin, Out(0xE002)));
  ASSERT_TRUE(m->Write(kFlash.begin, counted));
  emu::Registers r;
  r.eip = static_cast<std::uint32_t>(kFlash.begin);
  r.esp = kStackTop;
  m->SetRegisters(r);
  const Stop stop = m->Run(1000);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  EXPECT_EQ(m->CountedInstructions(), 11u);
  EXPECT_EQ(stop.executed, 11u + 2); // and the trap's two
  EXPECT_EQ(m->GetRegisters().ecx, 0u);
  ASSERT_FALSE(recorder_.instructions.empty());
  EXPECT_EQ(recorder_.instructions.front(), kFlash.begin);
  EXPECT_EQ(recorder_.instructions.back(), kCode.begin + 4); // the OUT

  m->ResetCount();
  const Stop runaway =
      RunAt(*m, kFlash.begin + 0x100, std::vector<std::uint8_t>{0xEB, 0xFE}, {}, 500);
  EXPECT_EQ(runaway.kind, Stop::Kind::Bound);
  EXPECT_EQ(m->CountedInstructions(), 501u);
}

TEST_F(KvmMachineTest, HostAccessSpansSlotsAndMapRefusesWhatItCannotHonour) {
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Map({0x00030000, 0x1000}, emu::kRead | emu::kWrite));
  ASSERT_TRUE(m->Map({0x00031000, 0x1000}, emu::kRead));
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(m->Write(0x00030FFC, bytes));
  std::vector<std::uint8_t> back(8);
  EXPECT_TRUE(m->Read(0x00030FFC, back));
  EXPECT_EQ(back, bytes);
  EXPECT_FALSE(m->Read(0x00031FFC, back)); // runs past the last slot
  EXPECT_FALSE(m->Write(0x00031FFC, bytes));

  EXPECT_TRUE(m->Allows({0x00030FFC, 8}, emu::kRead));
  EXPECT_FALSE(m->Allows({0x00030FFC, 8}, emu::kWrite));
  EXPECT_FALSE(m->Allows(emu::KvmMachine::kReserved, emu::kRead));

  EXPECT_FALSE(m->Map({0x00030000, 0x1000}, emu::kRead));       // taken
  EXPECT_FALSE(m->Map({0x00040800, 0x1000}, emu::kRead));       // not page-aligned
  EXPECT_FALSE(m->Map(emu::KvmMachine::kReserved, emu::kRead)); // the engine's own
  EXPECT_FALSE(m->Map({0xFFFFF000, 0x2000}, emu::kRead));       // past 4 GB
}

TEST(KvmRepeatedString, PrefixesAndOpcodes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool repeated;
  };
  const Case cases[] = {
      {{0xF3, 0xAA}, true},              // rep stosb
      {{0xF3, 0x66, 0xA5}, true},        // rep movsw
      {{0x66, 0xF3, 0xA5}, true},        // the prefixes either way round
      {{0xF2, 0xAE}, true},              // repne scasb
      {{0x2E, 0xF3, 0xA4}, true},        // with a segment override
      {{0xA4}, false},                   // movsb alone
      {{0xF3, 0x90}, false},             // pause
      {{0xF3, 0x0F, 0xB8}, false},       // popcnt
      {{0xF3}, false},                   // cut short
      {{0xF2, 0x0F, 0x10, 0xC1}, false}, // movsd xmm0, xmm1: F2 is part of the opcode
  };
  emu::Disassembler disassembler;
  for (const Case &c : cases) {
    EXPECT_EQ(disassembler.RepeatedString(c.bytes), c.repeated)
        << ::testing::PrintToString(c.bytes);
  }
}

} // namespace
