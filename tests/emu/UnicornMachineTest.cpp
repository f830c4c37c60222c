// The Unicorn engine behind the machine interface, on a few bytes of
// hand-assembled code: traps, faults, the bound, instruction counts,
// watches and host writes over translated code.
#include <gtest/gtest.h>

#include <vector>

#include "Traps.h"
#include "UnicornMachine.h"

namespace {

using emu::GuestAddress;
using emu::Range;
using emu::Stop;

// These addresses are also written out by hand in the machine code below (0x00, 0x50, 0, 0 is
// kData), so changing one means changing those bytes too. Each of the first three starts a page of
// 0x1000 bytes. kStackTop is the first address past the stack page at 0x7000, and the tests count
// on nothing being mapped there or at 0x9000.
constexpr GuestAddress kCode = 0x4000;
constexpr GuestAddress kData = 0x5000;
constexpr GuestAddress kReadOnly = 0x6000;
constexpr GuestAddress kStackTop = 0x8000;

struct Recorder : emu::Observer {
  struct Write {
    GuestAddress address;
    unsigned size;
    GuestAddress pc;
    std::uint64_t value;
  };
  std::vector<Write> writes;
  void GuestWrite(const emu::GuestStore &s) override {
    // A store whose instruction is not known is recorded with an all-ones pc, which cannot be
    // mistaken for an address in the code page.
    writes.push_back({s.address, s.size, s.pc.value_or(~GuestAddress{0}), s.value});
  }
};

// A machine with the trap page, the tables and one page each of code, data, read-only memory and
// stack. Each test builds its own, so no registers, memory or counts carry over between tests.
struct Bench {
  explicit Bench(emu::MachineConfig config = {}) {
    std::string error;
    machine = emu::UnicornMachine::Create(config, recorder, error);
    EXPECT_TRUE(machine) << error;
    EXPECT_TRUE(machine->Map(emu::layout::kTrapPage, emu::kRead | emu::kExecute));
    EXPECT_TRUE(machine->Map(emu::layout::kTables, emu::kRead));
    EXPECT_TRUE(machine->Map({kCode, 0x1000}, emu::kRead | emu::kExecute));
    EXPECT_TRUE(machine->Map({kData, 0x1000}, emu::kRead | emu::kWrite));
    EXPECT_TRUE(machine->Map({kReadOnly, 0x1000}, emu::kRead));
    EXPECT_TRUE(machine->Map({0x7000, 0x1000}, emu::kRead | emu::kWrite)); // stack
    // Only these two stubs are installed, so test code may call no other trap without adding it
    // here. Each resume cell starts at its stub's hold address, until a server that handles the
    // trap writes a return address into it.
    for (emu::Trap t : {emu::Trap::Return, emu::ServiceTrap(pei::Service::LocatePpi)}) {
      machine->Write(emu::TrapAddress(t), emu::TrapStub(t));
      machine->WriteU32(emu::TrapResumeCell(t), static_cast<std::uint32_t>(emu::TrapHold(t)));
    }
  }
  // Puts the code at kCode, replacing what an earlier run left there, and starts it with ESP at
  // 0x7FF0. One call from there pushes its return address at 0x7FEC, which is the kStackTop - 20
  // the tests look for.
  Stop Run(const std::vector<std::uint8_t> &code, std::uint64_t bound = 10000) {
    machine->Write(kCode, code);
    emu::Registers r;
    r.eip = kCode;
    r.esp = kStackTop - 16;
    machine->SetRegisters(r);
    return machine->Run(bound);
  }
  // Declared before the machine, which is given a reference to it: members are destroyed in
  // reverse order, so the recorder outlives the machine.
  Recorder recorder;
  std::unique_ptr<emu::UnicornMachine> machine;
};

// call rel32 from kCode + at to `target`.
std::vector<std::uint8_t> CallTo(GuestAddress at, GuestAddress target) {
  // The displacement counts from the end of the five-byte call. A call at offset 0 to 0x4100 gets
  // 0x4100 - 0x4005 = 0xFB, and a target below the call wraps to a large unsigned value. This is
  // why callers pass the size of the code so far as the offset.
  const std::uint32_t rel = static_cast<std::uint32_t>(target - (kCode + at + 5));
  return {0xE8, static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

TEST(UnicornMachine, ACallToATrapStubStopsWithItsPortAndTheReturnAddressOnTheStack) {
  Bench b;
  const Stop stop = b.Run(CallTo(0, emu::TrapAddress(emu::ServiceTrap(pei::Service::LocatePpi))));
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  const emu::Registers r = b.machine->GetRegisters();
  // The port is decoded together with EIP, as it names a trap only when the write came from the
  // trap page.
  EXPECT_EQ(emu::TrapFromPort(stop.port, r.eip), emu::ServiceTrap(pei::Service::LocatePpi));
  EXPECT_EQ(r.esp, kStackTop - 20);
  EXPECT_EQ(b.machine->ReadU32(r.esp), kCode + 5);
}

// A trap served in place: the guest goes on through the stub's resume
// cell with the registers the server left, in the same run, and the
// server is told which stub's block wrote to the port.
TEST(UnicornMachine, ATrapServedInPlaceGoesOnWithoutStopping) {
  struct Server : emu::TrapServer {
    Bench *bench = nullptr;
    std::vector<std::optional<emu::Trap>> seen;
    Served ServePort(std::uint16_t port, GuestAddress block, emu::Registers &r) override {
      const auto trap = emu::TrapFromPortInBlock(port, block);
      // Recorded before the check below, so a trap this server declines is listed too.
      seen.push_back(trap);
      // Declining leaves the trap to the caller of Run: the Return stub ends the run with a
      // PortWrite stop.
      if (trap != emu::ServiceTrap(pei::Service::LocatePpi))
        return Served::No;
      // On entry to the stub ESP points at the return address the call pushed. The stub resumes
      // through its cell and does not pop the stack, so the server copies the address into the
      // cell and drops it from the stack itself. Without the added 4, each served call would leave
      // ESP four bytes lower.
      const GuestAddress back = *bench->machine->ReadU32(r.esp);
      bench->machine->WriteU32(emu::TrapResumeCell(*trap), static_cast<std::uint32_t>(back));
      r.esp += 4;
      r.eax += 0x10;
      return Served::EaxEsp;
    }
  };
  Bench b;
  Server server;
  server.bench = &b;
  b.machine->ServeTrapsInPlace(&server);
  const GuestAddress locate = emu::TrapAddress(emu::ServiceTrap(pei::Service::LocatePpi));
  // mov eax, 1; call LocatePpi; call LocatePpi; call Return
  std::vector<std::uint8_t> code = {0xB8, 1, 0, 0, 0};
  for (GuestAddress target : {locate, locate, emu::TrapAddress(emu::Trap::Return)}) {
    const auto call = CallTo(code.size(), target);
    code.insert(code.end(), call.begin(), call.end());
  }
  const Stop stop = b.Run(code);
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
  const emu::Registers r = b.machine->GetRegisters();
  EXPECT_EQ(emu::TrapFromPort(stop.port, r.eip), emu::Trap::Return);
  // Starts at 1 and gains 0x10 from each of the two served calls: 1 + 0x10 + 0x10 = 0x21.
  EXPECT_EQ(r.eax, 0x21u);
  EXPECT_EQ(r.esp, kStackTop - 20) << "the Return stub's own return address";
  // Two served calls and the declined Return.
  EXPECT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen.back(), emu::Trap::Return);
}

// A server that ends a callback's frame gives the guest back every general
// register it had before; one that serves a service, EAX and ESP only, and
// the guest keeps the rest as it left them.
TEST(UnicornMachine, ATrapServedInPlaceWritesBackWhatTheServerSays) {
  using Served = emu::TrapServer::Served;
  struct Server : emu::TrapServer {
    Bench *bench = nullptr;
    Served answer = Served::EaxEsp;
    Served ServePort(std::uint16_t port, GuestAddress block, emu::Registers &r) override {
      const auto trap = emu::TrapFromPortInBlock(port, block);
      if (trap != emu::ServiceTrap(pei::Service::LocatePpi))
        return Served::No;
      const GuestAddress back = *bench->machine->ReadU32(r.esp);
      bench->machine->WriteU32(emu::TrapResumeCell(*trap), static_cast<std::uint32_t>(back));
      r.esp += 4;
      // All three registers are changed whatever the answer is, so the registers after the run
      // show which changes the engine took over.
      r.eax = 0x20;
      r.ecx = 0x30;
      r.edi = 0;
      return answer;
    }
  };
  struct Case {
    Served answer;
    std::uint32_t ecx, edi;
  };
  // The guest loads ECX with 7 and EDI with 9. After EaxEsp both must survive the server's
  // changes; after General they must hold the server's 0x30 and 0.
  for (const Case &c : {Case{Served::EaxEsp, 7, 9}, Case{Served::General, 0x30, 0}}) {
    Bench b;
    Server server;
    server.bench = &b;
    server.answer = c.answer;
    b.machine->ServeTrapsInPlace(&server);
    // mov eax, 1; mov ecx, 7; mov edi, 9; call LocatePpi; call Return
    std::vector<std::uint8_t> code = {0xB8, 1, 0, 0, 0, 0xB9, 7, 0, 0, 0, 0xBF, 9, 0, 0, 0};
    for (emu::Trap trap : {emu::ServiceTrap(pei::Service::LocatePpi), emu::Trap::Return}) {
      const auto call = CallTo(code.size(), emu::TrapAddress(trap));
      code.insert(code.end(), call.begin(), call.end());
    }
    const Stop stop = b.Run(code);
    ASSERT_EQ(stop.kind, Stop::Kind::PortWrite) << stop.reason;
    const emu::Registers r = b.machine->GetRegisters();
    EXPECT_EQ(emu::TrapFromPort(stop.port, r.eip), emu::Trap::Return);
    EXPECT_EQ(r.eax, 0x20u);
    EXPECT_EQ(r.ecx, c.ecx);
    EXPECT_EQ(r.edi, c.edi);
    EXPECT_EQ(r.esp, kStackTop - 20);
  }
}

TEST(UnicornMachine, PortOutputOutsideTheTrapPageIsNoTrap) {
  Bench b;
  // mov dx, 0xE001; out dx, al; jmp $
  const Stop stop = b.Run({0x66, 0xBA, 0x01, 0xE0, 0xEE, 0xEB, 0xFE});
  ASSERT_EQ(stop.kind, Stop::Kind::PortWrite);
  // A PortWrite stop alone does not prove a trap: here EIP lies in the code page, so decoding must
  // give nothing.
  EXPECT_FALSE(emu::TrapFromPort(stop.port, b.machine->GetRegisters().eip));
}

// The operands are encoded by hand. The jump's displacement is 0x4FFB, counted from the end of the
// instruction at 0x4005, which lands on 0x9000.
TEST(UnicornMachine, AccessesTheMapRefusesEndTheRunUndone) {
  struct Case {
    const char *what;
    std::vector<std::uint8_t> code;
    const char *reason;
  } cases[] = {
      {"store to read-only memory",
       {0xC7, 0x05, 0x00, 0x60, 0, 0, 0x11, 0x22, 0x33, 0x44},
       "4-byte write to read-only memory 0x6000 at 0x4000"},
      {"load from unmapped memory", {0xA1, 0x00, 0x90, 0, 0}, "read of unmapped memory 0x9000"},
      {"jump to unmapped memory", {0xE9, 0xFB, 0x4F, 0, 0}, "fetch from unmapped memory 0x9000"},
      {"undefined opcode", {0x0F, 0x0B}, "invalid instruction at 0x4000"},
      {"breakpoint", {0xCC}, "exception 3"},
  };
  for (const Case &c : cases) {
    Bench b;
    // A known pattern goes in by a host write, which the guest's rights do not limit. If the
    // refused store had any effect, some of these bytes would no longer be 0xAB.
    b.machine->Write(kReadOnly, std::vector<std::uint8_t>(4, 0xAB));
    const Stop stop = b.Run(c.code);
    EXPECT_EQ(stop.kind, Stop::Kind::Fault) << c.what;
    EXPECT_NE(stop.reason.find(c.reason), std::string::npos) << c.what << ": " << stop.reason;
    EXPECT_EQ(b.machine->ReadU32(kReadOnly), 0xABABABABu) << c.what;
  }
}

TEST(UnicornMachine, ARunawayStopsAtTheBound) {
  Bench b;
  const Stop stop = b.Run({0xEB, 0xFE}, 5000); // jmp $
  EXPECT_EQ(stop.kind, Stop::Kind::Bound);
  // The run ends only after the bound has been passed, so a small overshoot is accepted: 5001 to
  // 5009 instructions.
  EXPECT_GT(stop.executed, 5000u);
  EXPECT_LT(stop.executed, 5010u);
}

// A repeated string instruction is one instruction, however many times the
// engine runs it as a block of its own.
TEST(UnicornMachine, CountsInstructionsInTheCountedRangeNotRepetitions) {
  for (std::uint8_t count : {1, 200}) {
    emu::MachineConfig config;
    config.counted = {kCode, 0x1000};
    Bench b(config);
    // mov ecx, count; mov edi, kData; rep stosb; call Return stub
    std::vector<std::uint8_t> code = {0xB9, count, 0, 0, 0, 0xBF, 0x00, 0x50, 0, 0, 0xF3, 0xAA};
    const auto call = CallTo(code.size(), emu::TrapAddress(emu::Trap::Return));
    code.insert(code.end(), call.begin(), call.end());
    ASSERT_EQ(b.Run(code).kind, Stop::Kind::PortWrite);
    // The two moves, the rep stosb and the call make 4, whether the store repeats once or 200
    // times. The stub's own instructions lie outside the counted page and add nothing.
    EXPECT_EQ(b.machine->CountedInstructions(), 4u) << "rep count " << int{count};
    b.machine->ResetCount();
    EXPECT_EQ(b.machine->CountedInstructions(), 0u);
  }
}

// Watched and store-heavy regions are I/O to the engine: every store
// arrives through a callback, which still tells the storing instruction
// from the order of the block's stores, and loads read back what was stored.
TEST(UnicornMachine, ReportsGuestStoresInsideWatchedRangesWithTheStoringInstructionAndValue) {
  emu::MachineConfig config;
  // A range is a start and a size, so this watches 0x5100 to 0x51FF and leaves the rest of the
  // data page unwatched.
  config.watch_writes = {{kData + 0x100, 0x100}};
  Bench b(config);
  // mov eax, 0x11223344; mov [kData+0x100], eax; mov [kData], eax;
  // mov word [kData+0x1FE], ax; mov ebx, [kData]; mov ecx, [kData+0x1FE];
  // call Return
  std::vector<std::uint8_t> code = {0xB8, 0x44, 0x33, 0x22, 0x11, 0xA3, 0x00, 0x51, 0,    0, 0xA3,
                                    0x00, 0x50, 0,    0,    0x66, 0xA3, 0xFE, 0x51, 0,    0, 0x8B,
                                    0x1D, 0x00, 0x50, 0,    0,    0x8B, 0x0D, 0xFE, 0x51, 0, 0};
  const auto call = CallTo(code.size(), emu::TrapAddress(emu::Trap::Return));
  code.insert(code.end(), call.begin(), call.end());
  ASSERT_EQ(b.Run(code).kind, Stop::Kind::PortWrite);
  // The code stores three times, but the one to kData falls outside the watched range. The word at
  // 0x51FE fills the last two bytes of the range and is still reported.
  ASSERT_EQ(b.recorder.writes.size(), 2u);
  EXPECT_EQ(b.recorder.writes[0].address, kData + 0x100);
  EXPECT_EQ(b.recorder.writes[0].size, 4u);
  // The mov to EAX takes five bytes, so the first store begins at offset 5. The unwatched store
  // takes offsets 10 to 14, which puts the second reported one at 15.
  EXPECT_EQ(b.recorder.writes[0].pc, kCode + 5);
  EXPECT_EQ(b.recorder.writes[0].value, 0x11223344u);
  EXPECT_EQ(b.recorder.writes[1].address, kData + 0x1FE);
  EXPECT_EQ(b.recorder.writes[1].size, 2u);
  EXPECT_EQ(b.recorder.writes[1].pc, kCode + 15);
  EXPECT_EQ(b.recorder.writes[1].value, 0x3344u);
  const emu::Registers r = b.machine->GetRegisters();
  EXPECT_EQ(r.ebx, 0x11223344u) << "a load of an unwatched part of the region";
  // This four-byte load reads two bytes past the watched range. Nothing was stored there, so they
  // are zero and the result is 0x00003344.
  EXPECT_EQ(r.ecx, 0x3344u) << "a load of what a watched store left";
  EXPECT_EQ(b.machine->ReadU32(kData + 0x100), 0x11223344u) << "the host reads the same bytes";
}

TEST(UnicornMachine, StoreHeavyRegionsKeepWhatIsStoredAndReportNothing) {
  emu::MachineConfig config;
  config.store_heavy = {{0x7000, 0x1000}};
  Bench b(config);
  // push 0x55667788; mov ebx, [esp]; call Return
  std::vector<std::uint8_t> code = {0x68, 0x88, 0x77, 0x66, 0x55, 0x8B, 0x1C, 0x24};
  const auto call = CallTo(code.size(), emu::TrapAddress(emu::Trap::Return));
  code.insert(code.end(), call.begin(), call.end());
  ASSERT_EQ(b.Run(code).kind, Stop::Kind::PortWrite);
  EXPECT_TRUE(b.recorder.writes.empty());
  EXPECT_EQ(b.machine->GetRegisters().ebx, 0x55667788u);
  // The push moves ESP from 0x7FF0 to 0x7FEC and stores there. The later call pushes below it, at
  // 0x7FE8, and leaves the value intact.
  EXPECT_EQ(b.machine->ReadU32(kStackTop - 20), 0x55667788u);
}

TEST(UnicornMachine, RefusesToWatchStoresInCode) {
  emu::MachineConfig config;
  config.watch_writes = {{0x9000, 0x1000}};
  Recorder recorder;
  std::string error;
  auto machine = emu::UnicornMachine::Create(config, recorder, error);
  ASSERT_TRUE(machine) << error;
  // The execute right is what gets the mapping refused: the same range without it is accepted
  // next, which also shows that the refusal left the range free.
  EXPECT_FALSE(machine->Map({0x9000, 0x1000}, emu::kRead | emu::kWrite | emu::kExecute));
  EXPECT_TRUE(machine->Map({0x9000, 0x1000}, emu::kRead | emu::kWrite));
}

TEST(UnicornMachine, HostWritesOverTranslatedCodeTakeEffect) {
  Bench b;
  // mov eax, 1; call Return -- then the same with mov eax, 2.
  for (std::uint8_t value : {1, 2}) {
    std::vector<std::uint8_t> code = {0xB8, value, 0, 0, 0};
    const auto call = CallTo(code.size(), emu::TrapAddress(emu::Trap::Return));
    code.insert(code.end(), call.begin(), call.end());
    ASSERT_EQ(b.Run(code).kind, Stop::Kind::PortWrite);
    EXPECT_EQ(b.machine->GetRegisters().eax, value);
  }
}

TEST(UnicornMachine, HostWordsAreLittleEndian) {
  Bench b;
  b.machine->Write(kData, std::vector<std::uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(b.machine->ReadU32(kData), 0x04030201u);
  EXPECT_TRUE(b.machine->WriteU32(kData + 4, 0x0A0B0C0Du));
  std::uint8_t bytes[4] = {};
  ASSERT_TRUE(b.machine->Read(kData + 4, bytes));
  EXPECT_EQ(std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)),
            (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(UnicornMachine, HostAccessFailsWhereNothingIsMapped) {
  Bench b;
  std::uint8_t byte = 0;
  EXPECT_FALSE(b.machine->Read(0x9000, std::span(&byte, 1)));
  // The four bytes start at 0x7FFE: two would fit in the stack page and two fall on unmapped
  // 0x8000. The word read next, at 0x7FFC, covers the two that would fit and must still be zero.
  EXPECT_FALSE(b.machine->Write(kStackTop - 2, std::vector<std::uint8_t>(4, 5))) << "runs off";
  EXPECT_EQ(b.machine->ReadU32(kStackTop - 4), 0u) << "an all-or-nothing write";
  EXPECT_TRUE(b.machine->Write(kReadOnly, std::vector<std::uint8_t>(4, 7)))
      << "the host writes what the guest may not";
  // Allows judges a whole range against the guest's rights, not the host's: the host has just
  // written kReadOnly, yet the answer for it is no. The last range runs from 0x7FF0 to 0x800F and
  // fails for its unmapped second half.
  EXPECT_TRUE(b.machine->Allows({kData, 0x1000}, emu::kWrite));
  EXPECT_FALSE(b.machine->Allows({kReadOnly, 0x10}, emu::kWrite));
  EXPECT_FALSE(b.machine->Allows({kStackTop - 0x10, 0x20}, emu::kRead)) << "runs off";
}

} // namespace
