/*
 * Runs a 32-bit guest through the kernel's KVM interface and turns each exit from the guest into
 * either a reason to go on or a Stop for the caller. Start opens the device, VM and vCPU in the
 * order KVM needs, then EnterProtectedMode loads flat segments so that guest addresses equal
 * physical ones. Memory lives in slots_, which the kernel and the host-side copying share. Run
 * enters the guest repeatedly and hands each exit to OnExit until that yields a Stop. When
 * stepping, pc_ names the instruction about to run, and CountStep moves it on after each step.
 */
#include "KvmMachine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>

namespace emu {

namespace {

constexpr std::uint64_t kPage = 0x1000;
// One past the last 32-bit address, which needs 64 bits to hold.
constexpr std::uint64_t kTop = std::uint64_t{1} << 32;

// kReserved, page by page.
constexpr GuestAddress kIdentityMapPage = KvmMachine::kReserved.begin;
constexpr GuestAddress kTssPages = kIdentityMapPage + kPage; // three pages
constexpr GuestAddress kGdtPage = kTssPages + 3 * kPage;
// Worked out: identity map at 0x4000, TSS at 0x5000 to 0x7FFF, GDT at 0x8000, so the end is
// 0x9000, which is 0x4000 + 0x5000. A page added above without enlarging kReserved fails here.
static_assert(kGdtPage + kPage == KvmMachine::kReserved.end());

// Null, flat 32-bit code (execute/read), flat 32-bit data (read/write); the
// accessed bits are set already, so a segment load never writes the
// read-only table.
constexpr std::array<std::uint64_t, 3> kGdt = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull};
// A selector is the table index times eight: entry 1 is code, entry 2 is data.
constexpr std::uint16_t kCodeSelector = 0x08;
constexpr std::uint16_t kDataSelector = 0x10;

constexpr std::uint64_t kCr0ProtectionEnable = 1u << 0;
constexpr std::uint64_t kCr0ExtensionType = 1u << 4;

// Describes a segment as the CPU holds it after loading. It must agree with kGdt, or the guest
// would get a different segment on reloading the same selector. The limit here is in bytes: the
// table's 0xFFFFF counts 4 KB units, which comes to 0xFFFFFFFF.
kvm_segment FlatSegment(std::uint16_t selector, std::uint8_t type) {
  kvm_segment s{};
  s.base = 0;
  s.limit = 0xFFFFFFFF;
  s.selector = selector;
  s.type = type;
  s.present = 1;
  s.dpl = 0;
  s.db = 1;
  s.s = 1;
  s.g = 1;
  return s;
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string Errno(const char *what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

} // namespace

// Hands out a machine only once Start has succeeded. On failure the half-built one is destroyed
// here, and its members close whatever had been opened.
std::unique_ptr<KvmMachine> KvmMachine::Create(const MachineConfig &config, Observer &observer,
                                               const KvmOptions &options, std::string &error) {
  std::unique_ptr<KvmMachine> machine(new KvmMachine(config, observer, options));
  if (!machine->disassembler_.ok()) {
    error = "cannot start the disassembler";
    return nullptr;
  }
  if (!machine->Start(error))
    return nullptr;
  return machine;
}

// Finds out by building a whole machine with default options and dropping it at once, so any step
// of Start that fails supplies the reason. The temporary machine is gone before `nobody`, which it
// refers to.
std::optional<std::string> KvmMachine::Unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    Observer nobody;
    std::string error;
    if (!Create({}, nobody, {}, error))
      reason = error;
  });
  return reason;
}

bool KvmMachine::Start(std::string &error) {
  kvm_ = FileDescriptor(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  if (!kvm_) {
    error = Errno("/dev/kvm");
    return false;
  }
  if (const int version = ::ioctl(kvm_.get(), KVM_GET_API_VERSION, 0); version != KVM_API_VERSION) {
    error = fmt::format("/dev/kvm: API version {}, not {}", version, KVM_API_VERSION);
    return false;
  }
  vm_ = FileDescriptor(::ioctl(kvm_.get(), KVM_CREATE_VM, 0));
  if (!vm_) {
    error = Errno("/dev/kvm: cannot create a VM");
    return false;
  }
  struct Needed {
    int capability;
    const char *what;
  };
  // AddSlot depends on the first for slots the guest may not write, CompletePending on the second
  // for entering without running on.
  std::vector<Needed> needed = {{KVM_CAP_READONLY_MEM, "read-only memory"},
                                {KVM_CAP_IMMEDIATE_EXIT, "immediate exit"}};
  if (step_)
    needed.push_back({KVM_CAP_SET_GUEST_DEBUG, "single-stepping"});
  for (const Needed &n : needed) {
    // The query answers zero for an absent capability and a negative number on error, and both
    // count as missing.
    if (::ioctl(vm_.get(), KVM_CHECK_EXTENSION, n.capability) <= 0) {
      error = fmt::format("/dev/kvm: no support for {}", n.what);
      return false;
    }
  }
  // Must precede the vCPU; only VMX hosts without unrestricted guests use
  // them, but no host minds.
  if (::ioctl(vm_.get(), KVM_CHECK_EXTENSION, KVM_CAP_SET_IDENTITY_MAP_ADDR) > 0) {
    std::uint64_t identity = kIdentityMapPage;
    // This call takes a pointer to the address, whereas KVM_SET_TSS_ADDR below takes the address
    // itself.
    if (::ioctl(vm_.get(), KVM_SET_IDENTITY_MAP_ADDR, &identity) != 0) {
      error = Errno("/dev/kvm: cannot place the identity map");
      return false;
    }
  }
  if (::ioctl(vm_.get(), KVM_CHECK_EXTENSION, KVM_CAP_SET_TSS_ADDR) > 0 &&
      ::ioctl(vm_.get(), KVM_SET_TSS_ADDR, static_cast<unsigned long>(kTssPages)) != 0) {
    error = Errno("/dev/kvm: cannot place the TSS");
    return false;
  }
  vcpu_ = FileDescriptor(::ioctl(vm_.get(), KVM_CREATE_VCPU, 0));
  if (!vcpu_) {
    error = Errno("/dev/kvm: cannot create a vCPU");
    return false;
  }
  const int run_size = ::ioctl(kvm_.get(), KVM_GET_VCPU_MMAP_SIZE, 0);
  if (run_size < static_cast<int>(sizeof(kvm_run))) {
    error = Errno("/dev/kvm: no vCPU run area");
    return false;
  }
  run_area_ = SharedMapping::Shared(vcpu_.get(), static_cast<std::size_t>(run_size));
  if (!run_area_) {
    error = Errno("/dev/kvm: cannot map the vCPU run area");
    return false;
  }
  // Borrowed from run_area_, and valid only while that mapping lives.
  run_ = run_area_.as<kvm_run>();
  if (!EnterProtectedMode(error))
    return false;
  // Set once, this stays in force for later KVM_RUN calls, each of which then returns with
  // KVM_EXIT_DEBUG after a step.
  if (step_) {
    kvm_guest_debug debug{};
    debug.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
    if (::ioctl(vcpu_.get(), KVM_SET_GUEST_DEBUG, &debug) != 0) {
      error = Errno("/dev/kvm: cannot single-step");
      return false;
    }
  }
  return true;
}

bool KvmMachine::EnterProtectedMode(std::string &error) {
  // The slot is read-only to the guest alone. The Write below goes through the host's own view of
  // the pages and ignores slot permissions.
  if (!AddSlot({kGdtPage, kPage}, kRead, error))
    return false;
  std::array<std::uint8_t, sizeof kGdt> gdt{};
  std::memcpy(gdt.data(), kGdt.data(), sizeof kGdt);
  Write(kGdtPage, gdt);
  // Read first and then altered, so that the registers not set below, such as the task register,
  // keep the values KVM gave them.
  kvm_sregs sregs{};
  if (::ioctl(vcpu_.get(), KVM_GET_SREGS, &sregs) != 0) {
    error = Errno("/dev/kvm: cannot read the vCPU's system registers");
    return false;
  }
  sregs.cs = FlatSegment(kCodeSelector, 0xB); // execute/read, accessed
  sregs.ds = FlatSegment(kDataSelector, 0x3); // read/write, accessed
  sregs.es = sregs.fs = sregs.gs = sregs.ss = sregs.ds;
  sregs.gdt.base = kGdtPage;
  // The limit is the offset of the last valid byte: three entries of 8 bytes give 23.
  sregs.gdt.limit = sizeof kGdt - 1;
  // The paging bit stays clear, so cr3 is unused and linear addresses are physical.
  sregs.cr0 = kCr0ProtectionEnable | kCr0ExtensionType;
  sregs.cr3 = 0;
  sregs.cr4 = 0;
  sregs.efer = 0;
  if (::ioctl(vcpu_.get(), KVM_SET_SREGS, &sregs) != 0) {
    error = Errno("/dev/kvm: cannot enter 32-bit protected mode");
    return false;
  }
  return true;
}

// The slot number is the index the entry will have in slots_. The entry is appended only after the
// kernel accepts it, so a failed attempt uses up no number and its pages are released.
bool KvmMachine::AddSlot(Range range, unsigned permissions, std::string &error) {
  HostPages memory(range.size);
  if (!memory.ok()) {
    error = Errno("cannot allocate guest memory");
    return false;
  }
  kvm_userspace_memory_region region{};
  region.slot = static_cast<std::uint32_t>(slots_.size());
  // Only the write permission reaches the kernel. The others are merely recorded, for Allows to
  // consult.
  region.flags = (permissions & kWrite) ? 0 : KVM_MEM_READONLY;
  region.guest_phys_addr = range.begin;
  region.memory_size = range.size;
  // The kernel keeps this host address, so the pages must stay put when their owner is moved into
  // slots_ and whenever that vector grows.
  region.userspace_addr = reinterpret_cast<std::uint64_t>(memory.bytes().data());
  if (::ioctl(vm_.get(), KVM_SET_USER_MEMORY_REGION, &region) != 0) {
    error = Errno("/dev/kvm: cannot add a memory slot");
    return false;
  }
  slots_.push_back({range, permissions, std::move(memory)});
  return true;
}

Capabilities KvmMachine::capabilities() const {
  // Instruction counts are offered only when asked for, even though tracing also makes the engine
  // step.
  return {.watch_writes = false,
          .watch_reads = false,
          .count_instructions = options_.count_instructions,
          .trace_instructions = config_.trace_instructions};
}

bool KvmMachine::Map(Range range, unsigned permissions) {
  // Slots need whole pages. The size is compared with the room left below kTop rather than added
  // to the start, so the sum cannot overflow: one page at 0xFFFFF000 still fits exactly.
  if (range.size == 0 || range.begin % kPage != 0 || range.size % kPage != 0 ||
      range.begin >= kTop || range.size > kTop - range.begin || range.Overlaps(kReserved))
    return false;
  for (const Slot &s : slots_) {
    if (s.range.Overlaps(range))
      return false;
  }
  std::string error;
  return AddSlot(range, permissions, error);
}

const KvmMachine::Slot *KvmMachine::Find(GuestAddress address) const {
  for (const Slot &s : slots_) {
    if (s.range.Contains(address))
      return &s;
  }
  return nullptr;
}

// Hops from the end of one slot to whatever slot holds the next address, so adjoining slots count
// as one stretch and any gap fails. An empty range is covered.
bool KvmMachine::Covered(Range range) const {
  GuestAddress at = range.begin;
  while (at < range.end()) {
    const Slot *s = Find(at);
    if (s == nullptr)
      return false;
    at = s->range.end();
  }
  return true;
}

// Coverage is checked before the first visit, so a request that runs into a gap changes nothing.
// With slots at 0x10000 and 0x11000 of 0x1000 bytes each, 4 bytes at 0x10FFE become two visits: 2
// bytes at slot offset 0xFFE with `done` 0, then 2 bytes at offset 0 with `done` 2.
template <typename Visit> bool KvmMachine::EachPart(Range range, Visit visit) {
  if (!Covered(range))
    return false;
  std::uint64_t done = 0;
  while (done < range.size) {
    const GuestAddress at = range.begin + done;
    // The search cannot come back empty, because Covered has found a slot for every address in the
    // range.
    Slot &s = *std::find_if(slots_.begin(), slots_.end(),
                            [&](const Slot &slot) { return slot.range.Contains(at); });
    const std::uint64_t offset = at - s.range.begin;
    const std::uint64_t n = std::min(range.size - done, s.range.size - offset);
    visit(s.memory.bytes().subspan(offset, n), done);
    done += n;
  }
  return true;
}

bool KvmMachine::Read(GuestAddress address, std::span<std::uint8_t> out) {
  return EachPart({address, out.size()}, [&](std::span<std::uint8_t> part, std::uint64_t at) {
    std::memcpy(out.data() + at, part.data(), part.size());
  });
}

bool KvmMachine::Write(GuestAddress address, std::span<const std::uint8_t> bytes) {
  return EachPart({address, bytes.size()}, [&](std::span<std::uint8_t> part, std::uint64_t at) {
    std::memcpy(part.data(), bytes.data() + at, part.size());
  });
}

bool KvmMachine::Fill(GuestAddress address, std::uint64_t size, std::uint8_t value) {
  return EachPart({address, size}, [&](std::span<std::uint8_t> part, std::uint64_t) {
    std::memset(part.data(), value, part.size());
  });
}

// Stricter than Covered: each slot touched must grant all the requested permissions, and the
// engine's own pages are refused although Read and Write can reach the GDT.
bool KvmMachine::Allows(Range range, unsigned permissions) const {
  GuestAddress at = range.begin;
  while (at < range.end()) {
    const Slot *s = Find(at);
    if (s == nullptr || s->range.Overlaps(kReserved) ||
        (s->permissions & permissions) != permissions)
      return false;
    at = s->range.end();
  }
  return true;
}

Registers KvmMachine::GetRegisters() {
  kvm_regs r{};
  ::ioctl(vcpu_.get(), KVM_GET_REGS, &r);
  auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  return {low(r.rax), low(r.rcx), low(r.rdx), low(r.rbx), low(r.rsp),
          low(r.rbp), low(r.rsi), low(r.rdi), low(r.rip), low(r.rflags)};
}

void KvmMachine::SetRegisters(const Registers &registers) {
  kvm_regs r{};
  r.rax = registers.eax;
  r.rcx = registers.ecx;
  r.rdx = registers.edx;
  r.rbx = registers.ebx;
  r.rsp = registers.esp;
  r.rbp = registers.ebp;
  r.rsi = registers.esi;
  r.rdi = registers.edi;
  r.rip = registers.eip;
  // Bit 1 of EFLAGS is fixed at one on x86, so it is set whatever the caller passed.
  r.rflags = registers.eflags | 0x2;
  ::ioctl(vcpu_.get(), KVM_SET_REGS, &r);
  pc_ = registers.eip;
}

// Goes through a full read and write back of the system registers, so the segments and control
// registers stay as they were.
void KvmMachine::LoadIdt(std::uint32_t base, std::uint16_t limit) {
  kvm_sregs sregs{};
  if (::ioctl(vcpu_.get(), KVM_GET_SREGS, &sregs) != 0)
    return;
  sregs.idt.base = base;
  sregs.idt.limit = limit;
  ::ioctl(vcpu_.get(), KVM_SET_SREGS, &sregs);
}

// Nothing means that no count was asked for, which differs from a count of zero.
std::optional<std::uint64_t> KvmMachine::CountedInstructions() const {
  if (!options_.count_instructions)
    return std::nullopt;
  return counted_;
}

// Asks KVM instead of using pc_, which follows the guest only while stepping.
std::uint32_t KvmMachine::Eip() {
  kvm_regs r{};
  ::ioctl(vcpu_.get(), KVM_GET_REGS, &r);
  return static_cast<std::uint32_t>(r.rip);
}

// The executed count is left at zero, and Run fills it in for stops that come out of its loop.
Stop KvmMachine::Fault(std::string reason) const {
  return {Stop::Kind::Fault, 0, std::move(reason), 0};
}

// An I/O or MMIO exit leaves the instruction half done until the next
// KVM_RUN, which would finish it over whatever registers were set since.
// Entering with immediate_exit finishes it without running anything else.
void KvmMachine::CompletePending() {
  if (run_->exit_reason == KVM_EXIT_MMIO && !run_->mmio.is_write)
    std::memset(run_->mmio.data, 0xFF, sizeof run_->mmio.data); // what an open bus reads
  run_->immediate_exit = 1;
  ::ioctl(vcpu_.get(), KVM_RUN, 0); // EINTR, or a step exit for the finished instruction
  run_->immediate_exit = 0;
}

// One single-step exit: the instruction at pc_ has run, or, for a repeated
// string instruction that stays where it is, one more of its iterations.
// True when an instruction has finished.
bool KvmMachine::CountStep(GuestAddress next) {
  bool finished = true;
  // An unmoved EIP is either a repeated string instruction between iterations or a jump to itself.
  // REP MOVSB with ECX at 3 exits three times and counts once, on the last exit, while a self-jump
  // counts every time.
  if (next == pc_) {
    std::array<std::uint8_t, 15> bytes{};
    std::size_t n = bytes.size();
    // 15 bytes is the longest x86 instruction. Read is all or nothing, so near the end of mapped
    // memory the length shrinks until it fits: 2 bytes before the end, n drops to 2.
    while (n > 0 && !Read(pc_, std::span(bytes.data(), n)))
      --n;
    finished = !disassembler_.RepeatedString(std::span(bytes.data(), n));
  }
  // Tests the instruction that just ran, so this has to come before pc_ moves to the next one.
  if (finished && config_.counted.Contains(pc_))
    ++counted_;
  pc_ = next;
  if (config_.trace_instructions)
    observer_.Instruction(pc_);
  return finished;
}

Stop KvmMachine::Run(std::uint64_t instruction_bound) {
  Progress progress;
  if (step_) {
    // The first instruction is announced here because CountStep announces only the one that
    // follows each step.
    pc_ = Eip();
    if (config_.trace_instructions)
      observer_.Instruction(pc_);
  } else {
    std::string error;
    if (!deadline_.Arm(*run_, options_.time_cap, error))
      return Fault(error);
  }
  std::optional<Stop> stop;
  while (!stop) {
    if (::ioctl(vcpu_.get(), KVM_RUN, 0) != 0) {
      // An interrupted entry is not a failure: the loop enters again, unless an unstepped run has
      // used up its time.
      if (errno != EINTR && errno != EAGAIN) {
        stop = Fault(Errno("KVM_RUN"));
      } else if (!step_ && deadline_.Passed()) {
        stop = Stop{Stop::Kind::Bound, 0,
                    fmt::format("for more than {} ms", options_.time_cap.count()), 0};
      }
      continue;
    }
    stop = OnExit(progress, instruction_bound);
  }
  if (!step_)
    deadline_.Disarm();
  // Remains zero without stepping, as nothing then counts instructions.
  stop->executed = progress.instructions;
  return *stop;
}

// Returns nothing when the guest should simply be entered again.
std::optional<Stop> KvmMachine::OnExit(Progress &progress, std::uint64_t bound) {
  switch (run_->exit_reason) {
  case KVM_EXIT_DEBUG: {
    if (!step_)
      return Fault(fmt::format("debug exception at {:#x}", Eip()));
    // A HLT stepped over exits here, not as a halt: without this the guest
    // would run on past it, where an unstepped run stops.
    std::uint8_t opcode = 0;
    // Looked up before CountStep, which moves pc_ off the instruction that ran.
    const bool halted = Read(pc_, std::span(&opcode, 1)) && opcode == 0xF4;
    const auto next = static_cast<std::uint32_t>(run_->debug.arch.pc);
    progress.instructions += CountStep(next) ? 1 : 0;
    if (halted)
      return Fault(fmt::format("execution stopped at {:#x} (halt)", next));
    // Bounded in steps, so that a string instruction repeated without end
    // is stopped too.
    if (++progress.steps > bound)
      return Stop{Stop::Kind::Bound, 0, fmt::format("more than {} instructions", bound), 0};
    return std::nullopt;
  }
  case KVM_EXIT_IO: {
    // Direction and port are copied out first, since CompletePending enters KVM again and may
    // overwrite the run area.
    const bool out = run_->io.direction == KVM_EXIT_IO_OUT;
    const std::uint16_t port = run_->io.port;
    // The I/O exit arrives in place of this instruction's step exit, and CompletePending swallows
    // any that follows, so the instruction is counted here, once.
    if (step_) {
      if (config_.counted.Contains(pc_))
        ++counted_;
      ++progress.instructions;
    }
    CompletePending();
    if (out)
      return Stop{Stop::Kind::PortWrite, port, {}, 0};
    return Fault(fmt::format("port input from {:#x} before {:#x}", port, Eip()));
  }
  case KVM_EXIT_MMIO: {
    const GuestAddress address = run_->mmio.phys_addr;
    const unsigned size = run_->mmio.len;
    const bool write = run_->mmio.is_write;
    // A store has finished by now and EIP is past it; a load waits for its
    // data, EIP still on it.
    const std::uint32_t eip = Eip();
    CompletePending();
    // A store exits either because no slot is there or because the slot is read-only, so finding
    // one settles which. Loads from any slot succeed without an exit, hence only unmapped reads
    // arrive here.
    const Slot *slot = Find(address);
    if (write) {
      return Fault(fmt::format("{}-byte write to {} memory {:#x} before {:#x}", size,
                               slot != nullptr ? "read-only" : "unmapped", address, eip));
    }
    return Fault(fmt::format("{}-byte read of unmapped memory {:#x} at {:#x}", size, address, eip));
  }
  case KVM_EXIT_HLT:
    return Fault(fmt::format("execution stopped at {:#x} (halt)", Eip()));
  case KVM_EXIT_SHUTDOWN:
    return Fault(fmt::format("exception at {:#x}, with no handler for it (triple fault)", Eip()));
  case KVM_EXIT_INTERNAL_ERROR: {
    const std::uint32_t eip = Eip();
    // An address outside all slots has no instruction bytes to fetch, so this case is told apart
    // from an instruction the kernel cannot handle.
    if (Find(eip) == nullptr)
      return Fault(fmt::format("fetch from unmapped memory {:#x}", eip));
    return Fault(fmt::format("the kernel could not emulate the instruction at {:#x} (KVM internal "
                             "error {})",
                             eip, run_->internal.suberror));
  }
  case KVM_EXIT_FAIL_ENTRY:
    return Fault(fmt::format("the CPU refused to enter the guest (hardware reason {:#x})",
                             run_->fail_entry.hardware_entry_failure_reason));
  // A signal arrived and the guest did nothing wrong, so Run enters it again.
  case KVM_EXIT_INTR:
    return std::nullopt;
  default:
    return Fault(fmt::format("KVM exit {} at {:#x}", run_->exit_reason, Eip()));
  }
}

} // namespace emu
