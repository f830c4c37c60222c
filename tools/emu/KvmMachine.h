// The Machine on the kernel's KVM: the guest runs on the host's CPU, or,
// where the host has no virtualisation extensions, on the kernel's own
// emulation of one, in flat 32-bit protected mode with paging off. Each Map
// is a KVM memory slot; a slot without write permission is read-only to the
// guest, so every guest store there exits to the host, which is how this
// engine sees a write the memory map forbids. There are no per-access
// watches: what the Unicorn engine sees store by store, a front-end checks
// here by looking at memory after a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Disassembler.h"
#include "HostPages.h"
#include "KvmHandles.h"
#include "Machine.h"
#include "RunDeadline.h"

struct kvm_run;

namespace emu {

struct KvmOptions {
  // Exact counts of the instructions in MachineConfig::counted. The engine
  // then single-steps, at the price of an exit per instruction, as it does
  // for MachineConfig::trace_instructions; a stepped run is bounded in
  // instructions.
  bool count_instructions = false;
  // Without stepping, how long one Run may last before it is stopped.
  std::chrono::milliseconds time_cap{500};
};

class KvmMachine final : public Machine {
public:
  // Guest pages the engine keeps for itself: the GDT, and the pages a VMX
  // host without unrestricted guests needs for its TSS and identity map.
  // Map refuses them.
  static constexpr Range kReserved{0x00004000, 0x5000};

  // Nothing, with `error` saying why, where /dev/kvm is missing or unusable.
  static std::unique_ptr<KvmMachine> Create(const MachineConfig &config, Observer &observer,
                                            const KvmOptions &options, std::string &error);
  // Why no KvmMachine can be made on this host; nothing when one can. The
  // answer is worked out once per process.
  static std::optional<std::string> Unavailable();

  ~KvmMachine() override = default;

  Capabilities capabilities() const override;
  bool Map(Range range, unsigned permissions) override;
  bool Read(GuestAddress address, std::span<std::uint8_t> out) override;
  bool Write(GuestAddress address, std::span<const std::uint8_t> bytes) override;
  bool Fill(GuestAddress address, std::uint64_t size, std::uint8_t value) override;
  bool Allows(Range range, unsigned permissions) const override;
  Registers GetRegisters() override;
  void SetRegisters(const Registers &registers) override;
  void LoadIdt(std::uint32_t base, std::uint16_t limit) override;
  Stop Run(std::uint64_t instruction_bound) override;
  std::optional<std::uint64_t> CountedInstructions() const override;
  void ResetCount() override { counted_ = 0; }

private:
  struct Slot {
    Range range;
    unsigned permissions;
    HostPages memory;
  };

  KvmMachine(const MachineConfig &config, Observer &observer, const KvmOptions &options)
      : config_(config), observer_(observer), options_(options),
        step_(options.count_instructions || config.trace_instructions) {}
  bool Start(std::string &error);
  bool AddSlot(Range range, unsigned permissions, std::string &error);
  bool EnterProtectedMode(std::string &error);
  const Slot *Find(GuestAddress address) const;
  bool Covered(Range range) const;
  // Calls `visit(host bytes, offset into the request)` for each slot's part
  // of `range`; false, touching nothing, unless slots cover all of it.
  template <typename Visit> bool EachPart(Range range, Visit visit);

  struct Progress {
    std::uint64_t instructions = 0; // finished
    std::uint64_t steps = 0;        // single-step exits
  };
  std::optional<Stop> OnExit(Progress &progress, std::uint64_t bound);
  bool CountStep(GuestAddress next);
  void CompletePending();
  Stop Fault(std::string reason) const;
  std::uint32_t Eip();

  MachineConfig config_;
  Observer &observer_;
  Disassembler disassembler_; // tells repeated string instructions when stepping
  KvmOptions options_;
  bool step_;
  FileDescriptor kvm_, vm_, vcpu_;
  SharedMapping run_area_;
  kvm_run *run_ = nullptr;
  std::vector<Slot> slots_;
  RunDeadline deadline_;

  GuestAddress pc_ = 0; // stepping: the instruction about to execute
  std::uint64_t counted_ = 0;
};

} // namespace emu
