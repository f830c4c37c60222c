// An IA-32 machine in flat 32-bit protected mode that guest code runs on,
// whatever engine stands behind it (Unicorn today, KVM later). The engine
// owns the guest memory and the CPU; the PEI environment above it only maps,
// copies and runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace emu {

using GuestAddress = std::uint64_t;

class PoolStores;
class StackStores;

// A half-open range of guest addresses.
struct Range {
  GuestAddress begin = 0;
  std::uint64_t size = 0;

  constexpr GuestAddress end() const { return begin + size; }
  constexpr bool Contains(GuestAddress address, std::uint64_t length = 1) const {
    return address >= begin && length <= size && address - begin <= size - length;
  }
  constexpr bool Overlaps(const Range &other) const {
    return begin < other.end() && other.begin < end();
  }
};

enum Permission : unsigned { kRead = 1, kWrite = 2, kExecute = 4 };

struct Registers {
  std::uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0;
  std::uint32_t esp = 0, ebp = 0, esi = 0, edi = 0;
  std::uint32_t eip = 0;
  std::uint32_t eflags = 0x2; // bit 1 is always set
};

// Why Run returned.
struct Stop {
  enum class Kind {
    // OUT: the guest signalled a trap. EIP is past the OUT: right after it,
    // or, on an engine that stops only where a block of code ends, past
    // the jump that must follow it (every trap stub ends its block so).
    PortWrite,
    Fault, // an access the memory map does not allow, an exception
    Bound, // the instruction bound ran out
  };
  Kind kind = Kind::Fault;
  std::uint16_t port = 0;     // PortWrite
  std::string reason;         // Fault: what happened, and where
  std::uint64_t executed = 0; // instructions this run took, where counted
};

// What an engine can watch beyond running code. A KVM engine offers less:
// the checks that need a capability are skipped where it is missing.
struct Capabilities {
  bool watch_writes = false;       // every guest store into chosen ranges
  bool watch_reads = false;        // every guest load from chosen ranges
  bool count_instructions = false; // exact counts, and a bound in instructions
  bool trace_instructions = false; // a report before every instruction
  bool serve_in_place = false;     // a port write served without stopping (TrapServer)
};

// Serves a port write while the guest runs, where the engine can: that
// saves stopping and restarting the engine at every trap. Called with EAX
// and ESP as the guest left them and the other fields of `registers` unset
// (a trap needs no more; a server that does reads them from the machine);
// `block` is the first instruction of the block of code that wrote to the
// port.
class TrapServer {
public:
  // What the server did with the trap.
  enum class Served {
    // Nothing: the run stops with Stop::Kind::PortWrite, as without a server.
    No,
    // The guest goes on past the OUT with EAX and ESP as `registers` says.
    EaxEsp,
    // The same with every general register (EAX to EDI) as it says.
    General,
  };
  virtual ~TrapServer() = default;
  // EIP and EFLAGS are never written back.
  virtual Served ServePort(std::uint16_t port, GuestAddress block, Registers &registers) = 0;
};

// A guest store into a watched range. An engine that sees the store but
// not the instruction making it names the instruction where it can tell it
// from the block of code it was running.
struct GuestStore {
  GuestAddress address = 0;
  unsigned size = 0;
  std::uint64_t value = 0;        // the bytes stored, least significant first (the first 8)
  std::optional<GuestAddress> pc; // the storing instruction, where known
  GuestAddress block = 0;         // the first instruction of the block that stored
  bool followed = false;          // MachineConfig::stack_stores or pool_stores has it
};

// Receives what the engine's watches see. Calls arrive while the guest runs,
// so an observer only records; it never touches the machine's CPU state.
class Observer {
public:
  virtual ~Observer() = default;
  virtual void GuestWrite(const GuestStore &store) { (void)store; }
  // `pc`: the loading instruction, where the engine knows it.
  virtual void GuestRead(GuestAddress address, unsigned size, std::optional<GuestAddress> pc) {
    (void)address;
    (void)size;
    (void)pc;
  }
  virtual void Instruction(GuestAddress address) { (void)address; }
};

// Fixed when the machine is made: engines instrument code as they translate
// it, so what is watched cannot change afterwards. An engine ignores what
// its Capabilities lack.
struct MachineConfig {
  // Watched ranges lie in regions the guest may write but not execute.
  std::vector<Range> watch_writes;
  // Regions the guest stores to about as often as it loads from: an engine
  // whose stores to RAM are slow may back them in a way of its own.
  std::vector<Range> store_heavy;
  std::vector<Range> watch_reads;
  // Where set, an engine that watches stores hands every watched guest store
  // that StackStores::Follow takes to it directly, and to the observer only
  // when StackStores::Reported; an engine that cannot may ignore it.
  StackStores *stack_stores = nullptr;
  // The same for PoolStores::Follow and PoolStores::Reported.
  PoolStores *pool_stores = nullptr;
  Range counted;                   // instructions executed here are counted
  bool trace_instructions = false; // Observer::Instruction before each one
};

class Machine {
public:
  virtual ~Machine() = default;

  virtual Capabilities capabilities() const = 0;

  // `range` must be page-aligned and free. False when the engine refuses.
  virtual bool Map(Range range, unsigned permissions) = 0;
  // Host-side access: ignores the guest's permissions, fails on unmapped
  // bytes.
  virtual bool Read(GuestAddress address, std::span<std::uint8_t> out) = 0;
  virtual bool Write(GuestAddress address, std::span<const std::uint8_t> bytes) = 0;
  virtual bool Fill(GuestAddress address, std::uint64_t size, std::uint8_t value) = 0;
  // Where guest memory from `address` on first differs from `expected`
  // (expected.size() where it holds all of it); nothing when a byte is
  // unmapped. An engine that can compares in place, without a copy.
  virtual std::optional<std::size_t> Mismatch(GuestAddress address,
                                              std::span<const std::uint8_t> expected);
  // Whether the guest may access every byte of `range` with `permissions`.
  virtual bool Allows(Range range, unsigned permissions) const = 0;

  virtual Registers GetRegisters() = 0;
  virtual void SetRegisters(const Registers &registers) = 0;
  virtual void LoadIdt(std::uint32_t base, std::uint16_t limit) = 0;

  // Runs from EIP until a trap, a fault or the bound. Engines without
  // instruction counting bound the run by time instead.
  virtual Stop Run(std::uint64_t instruction_bound) = 0;
  // Port writes go to `server` first (nullptr: none), where the engine can
  // serve them in place; others ignore it.
  virtual void ServeTrapsInPlace(TrapServer *server) { (void)server; }

  // Instructions executed in MachineConfig::counted since the last reset;
  // nothing when the engine cannot count.
  virtual std::optional<std::uint64_t> CountedInstructions() const = 0;
  virtual void ResetCount() = 0;

  std::optional<std::uint32_t> ReadU32(GuestAddress address);
  bool WriteU32(GuestAddress address, std::uint32_t value);
};

} // namespace emu
