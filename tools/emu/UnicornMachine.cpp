#include "UnicornMachine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "PoolStores.h"
#include "StackStores.h"

namespace emu {

namespace {

constexpr std::array<int, 10> kRegisterIds = {
    UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESP,
    UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};

static_assert(std::endian::native == std::endian::little, "guest bytes are copied as they are");

template <typename T> void Put(std::uint8_t *at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T> T Load(const std::uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

UnicornMachine &Self(void *self) {
  return *static_cast<UnicornMachine *>(self);
}

const char *AccessName(uc_mem_type type) {
  switch (type) {
  case UC_MEM_READ_UNMAPPED:
    return "read of unmapped memory";
  case UC_MEM_WRITE_UNMAPPED:
    return "write to unmapped memory";
  case UC_MEM_FETCH_UNMAPPED:
    return "fetch from unmapped memory";
  case UC_MEM_WRITE_PROT:
    return "write to read-only memory";
  case UC_MEM_READ_PROT:
    return "read of unreadable memory";
  case UC_MEM_FETCH_PROT:
    return "fetch from non-executable memory";
  default:
    return "invalid access";
  }
}

} // namespace

std::unique_ptr<UnicornMachine> UnicornMachine::Create(const MachineConfig &config,
                                                       Observer &observer, std::string &error) {
  std::unique_ptr<UnicornMachine> machine(new UnicornMachine(config, observer));
  uc_engine *uc = nullptr;
  if (uc_err e = uc_open(UC_ARCH_X86, UC_MODE_32, &uc); e != UC_ERR_OK) {
    error = fmt::format("cannot start the emulator: {}", uc_strerror(e));
    return nullptr;
  }
  machine->uc_.reset(uc);
  // With exits switched on and none set, a run ends only on a trap, a fault
  // or the bound; and starting a run does not invalidate translated code at
  // an "until" address each time (that alone doubled a dispatch).
  if (uc_err e = uc_ctl_exits_enable(uc); e != UC_ERR_OK) {
    error = fmt::format("cannot configure the emulator: {}", uc_strerror(e));
    return nullptr;
  }
  if (!machine->disassembler_.ok()) {
    error = "cannot start the disassembler";
    return nullptr;
  }
  machine->watching_ = !config.watch_writes.empty();
  if (!machine->InstallHooks(error))
    return nullptr;
  return machine;
}

bool UnicornMachine::InstallHooks(std::string &error) {
  uc_engine *uc = uc_.get();
  auto add = [&](int type, void *callback, std::uint64_t begin, std::uint64_t end,
                 const char *what) {
    uc_hook hook;
    if (uc_err e = uc_hook_add(uc, &hook, type, callback, this, begin, end); e != UC_ERR_OK) {
      error = fmt::format("cannot hook {}: {}", what, uc_strerror(e));
      return false;
    }
    return true;
  };
  // begin > end: the hook covers every address.
  bool ok =
      add(UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), 1, 0, "blocks") &&
      add(UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), 1, 0, "interrupts") &&
      add(UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(OnInvalidInstruction), 1, 0,
          "invalid instructions") &&
      add(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnInvalidAccess), 1, 0, "invalid accesses");
  if (ok) {
    uc_hook hook;
    if (uc_err e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnOut), this, 1, 0,
                               UC_X86_INS_OUT);
        e != UC_ERR_OK) {
      error = fmt::format("cannot hook port output: {}", uc_strerror(e));
      ok = false;
    }
  }
  for (const Range &r : config_.watch_reads) {
    ok = ok && add(UC_HOOK_MEM_READ, reinterpret_cast<void *>(OnWatchedRead), r.begin, r.end() - 1,
                   "reads");
  }
  if (config_.trace_instructions)
    ok = ok && add(UC_HOOK_CODE, reinterpret_cast<void *>(OnCode), 1, 0, "instructions");
  return ok;
}

Capabilities UnicornMachine::capabilities() const {
  return {.watch_writes = true,
          .watch_reads = true,
          .count_instructions = true,
          .trace_instructions = true,
          .serve_in_place = true};
}

// Guest memory lives in host pages of our own. Writing through the engine
// into a region the guest may not write would flip its protection and
// rebuild the engine's memory map on every call; a copy costs nothing.
bool UnicornMachine::Map(Range range, unsigned permissions) {
  auto overlaps = [&](const std::vector<Range> &ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const Range &r) { return r.Overlaps(range); });
  };
  const bool watched = overlaps(config_.watch_writes);
  // Whether the watched ranges cover the whole of it, end to end.
  GuestAddress covered = range.begin;
  for (bool grew = true; grew && covered < range.end();) {
    grew = false;
    for (const Range &w : config_.watch_writes) {
      if (w.Contains(covered)) {
        covered = w.end();
        grew = true;
      }
    }
  }
  const bool watched_whole = watched && covered >= range.end();
  const bool io = watched || ((permissions & kWrite) && overlaps(config_.store_heavy));
  // Code cannot run from I/O, and a watch needs it.
  if (io && (permissions & kExecute))
    return false;
  HostPages pages(range.size);
  if (!pages.ok())
    return false;
  Region &r = regions_.emplace_back(Region{this, range, permissions, std::move(pages), watched,
                                           watched_whole, watched ? config_.stack_stores : nullptr,
                                           watched ? config_.pool_stores : nullptr});
  uc_err e = UC_ERR_OK;
  if (io) {
    e = uc_mmio_map(uc_.get(), range.begin, range.size, (permissions & kRead) ? OnIoRead : nullptr,
                    &r, (permissions & kWrite) ? OnIoWrite : nullptr, &r);
  } else {
    e = uc_mem_map_ptr(uc_.get(), range.begin, range.size, permissions, r.pages.bytes().data());
  }
  if (e != UC_ERR_OK) {
    last_found_ = {};
    regions_.pop_back();
    return false;
  }
  return true;
}

UnicornMachine::Region *UnicornMachine::Find(GuestAddress address) {
  // A trap reads the stack and writes its resume cell in the tables: the
  // last two regions found answer nearly every call.
  for (Region *r : last_found_) {
    if (r != nullptr && r->range.Contains(address))
      return r;
  }
  for (Region &r : regions_) {
    if (r.range.Contains(address)) {
      last_found_[1] = last_found_[0];
      return last_found_[0] = &r;
    }
  }
  return nullptr;
}

template <typename Copy>
bool UnicornMachine::EachPiece(GuestAddress address, std::size_t size, Copy copy) {
  std::size_t done = 0;
  while (done < size) {
    Region *r = Find(address + done);
    if (r == nullptr)
      return false;
    const std::size_t offset = address + done - r->range.begin;
    const std::size_t n = std::min<std::size_t>(size - done, r->range.size - offset);
    copy(*r, r->pages.bytes().subspan(offset, n), done);
    done += n;
  }
  return true;
}

bool UnicornMachine::Read(GuestAddress address, std::span<std::uint8_t> out) {
  // Nearly every read lies inside one region, found once.
  if (Region *r = out.empty() ? nullptr : Find(address);
      r != nullptr && r->range.Contains(address, out.size())) {
    std::memcpy(out.data(), r->pages.bytes().data() + (address - r->range.begin), out.size());
    return true;
  }
  return EachPiece(address, out.size(),
                   [&](Region &, std::span<std::uint8_t> piece, std::size_t at) {
                     std::copy(piece.begin(), piece.end(), out.begin() + at);
                   });
}

bool UnicornMachine::Write(GuestAddress address, std::span<const std::uint8_t> bytes) {
  return Store(address, bytes.size(), [&](std::span<std::uint8_t> piece, std::size_t at) {
    std::copy_n(bytes.begin() + at, piece.size(), piece.begin());
  });
}

bool UnicornMachine::Fill(GuestAddress address, std::uint64_t size, std::uint8_t value) {
  return Store(address, size, [&](std::span<std::uint8_t> piece, std::size_t) {
    std::fill(piece.begin(), piece.end(), value);
  });
}

std::optional<std::size_t> UnicornMachine::Mismatch(GuestAddress address,
                                                    std::span<const std::uint8_t> expected) {
  std::optional<std::size_t> first;
  const bool mapped = EachPiece(
      address, expected.size(), [&](Region &, std::span<std::uint8_t> piece, std::size_t at) {
        if (first)
          return;
        // Most of what is compared matches: whole pages at once, then
        // cache lines, and bytes only within the line that differs.
        std::size_t i = 0;
        for (const std::size_t chunk : {std::size_t{4096}, std::size_t{64}}) {
          while (i + chunk <= piece.size() &&
                 std::memcmp(piece.data() + i, expected.data() + at + i, chunk) == 0)
            i += chunk;
        }
        while (i < piece.size() && piece[i] == expected[at + i])
          ++i;
        if (i < piece.size())
          first = at + i;
      });
  if (!mapped)
    return std::nullopt;
  return first.value_or(expected.size());
}

template <typename Put>
bool UnicornMachine::Store(GuestAddress address, std::size_t size, Put put) {
  // Nearly every store lies inside one region, found once.
  if (Region *r = size > 0 ? Find(address) : nullptr;
      r != nullptr && r->range.Contains(address, size)) {
    put(r->pages.bytes().subspan(address - r->range.begin, size), 0);
    // Code translated from these bytes is stale now.
    if (r->permissions & kExecute)
      uc_ctl_remove_cache(uc_.get(), address, address + size);
    return true;
  }
  // All or nothing: the whole range is checked first.
  if (!EachPiece(address, size, [](Region &, std::span<std::uint8_t>, std::size_t) {}))
    return false;
  return EachPiece(address, size, [&](Region &r, std::span<std::uint8_t> piece, std::size_t at) {
    put(piece, at);
    // Code translated from these bytes is stale now.
    if (r.permissions & kExecute) {
      const std::uint64_t begin = address + at;
      uc_ctl_remove_cache(uc_.get(), begin, begin + piece.size());
    }
  });
}

bool UnicornMachine::Allows(Range range, unsigned permissions) const {
  GuestAddress at = range.begin;
  while (at < range.end()) {
    const Region *covering = nullptr;
    for (const Region &r : regions_) {
      if (r.range.Contains(at))
        covering = &r;
    }
    if (covering == nullptr || (covering->permissions & permissions) != permissions)
      return false;
    at = covering->range.end();
  }
  return true;
}

// The first `count` registers of kRegisterIds, in Registers' field order;
// the others keep their defaults.
Registers UnicornMachine::ReadRegisters(std::size_t count) {
  Registers r;
  // Each register is 32 bits wide in this mode, and read into its field.
  void *fields[] = {&r.eax, &r.ecx, &r.edx, &r.ebx, &r.esp,
                    &r.ebp, &r.esi, &r.edi, &r.eip, &r.eflags};
  static_assert(std::size(fields) == kRegisterIds.size());
  count = std::min(count, std::size(fields));
  uc_reg_read_batch(uc_.get(), const_cast<int *>(kRegisterIds.data()), fields,
                    static_cast<int>(count));
  return r;
}

Registers UnicornMachine::GetRegisters() {
  return ReadRegisters(kRegisterIds.size());
}

void UnicornMachine::SetRegisters(const Registers &r) {
  SetRegisters(r, true);
}

void UnicornMachine::SetChangedRegisters(const Registers &before, const Registers &after,
                                         bool general) {
  if (general) {
    std::uint32_t copies[] = {after.eax, after.ecx, after.edx, after.ebx,
                              after.esp, after.ebp, after.esi, after.edi};
    void *values[std::size(copies)];
    for (std::size_t i = 0; i < std::size(copies); ++i)
      values[i] = &copies[i];
    uc_reg_write_batch(uc_.get(), const_cast<int *>(kRegisterIds.data()), values,
                       static_cast<int>(std::size(copies)));
    return;
  }
  // At nearly every trap: a service's status and its return.
  std::uint32_t eax = after.eax, esp = after.esp;
  if (eax != before.eax)
    uc_reg_write(uc_.get(), UC_X86_REG_EAX, &eax);
  if (esp != before.esp)
    uc_reg_write(uc_.get(), UC_X86_REG_ESP, &esp);
}

void UnicornMachine::SetRegisters(const Registers &r, bool with_eip_and_eflags) {
  // EFLAGS and EIP last, so that they can be left out.
  static constexpr std::array<int, kRegisterIds.size()> kIds = {
      UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,    UC_X86_REG_ESP,
      UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EFLAGS, UC_X86_REG_EIP};
  std::array<std::uint32_t, kIds.size()> values = {r.eax, r.ecx, r.edx, r.ebx,    r.esp,
                                                   r.ebp, r.esi, r.edi, r.eflags, r.eip};
  std::array<void *, kIds.size()> pointers;
  for (std::size_t i = 0; i < values.size(); ++i)
    pointers[i] = &values[i];
  uc_reg_write_batch(uc_.get(), const_cast<int *>(kIds.data()), pointers.data(),
                     static_cast<int>(values.size() - (with_eip_and_eflags ? 0 : 2)));
}

void UnicornMachine::LoadIdt(std::uint32_t base, std::uint16_t limit) {
  uc_x86_mmr idtr{0, base, limit, 0};
  uc_reg_write(uc_.get(), UC_X86_REG_IDTR, &idtr);
}

Stop UnicornMachine::Run(std::uint64_t instruction_bound) {
  stop_.reset();
  executed_ = 0;
  bound_ = instruction_bound;
  previous_last_ = ~std::uint64_t{0};
  std::uint32_t eip = 0;
  uc_reg_read(uc_.get(), UC_X86_REG_EIP, &eip);
  const uc_err e = uc_emu_start(uc_.get(), eip, 0, 0, 0);
  if (stop_) {
    stop_->executed = executed_;
    return *stop_;
  }
  uc_reg_read(uc_.get(), UC_X86_REG_EIP, &eip);
  if (e != UC_ERR_OK)
    return {Stop::Kind::Fault, 0, fmt::format("{} at {:#x}", uc_strerror(e), eip), executed_};
  return {Stop::Kind::Fault, 0, fmt::format("execution stopped at {:#x} (halt)", eip), executed_};
}

void UnicornMachine::StopWith(Stop stop) {
  if (!stop_)
    stop_ = std::move(stop);
  uc_emu_stop(uc_.get());
}

void UnicornMachine::OnBlock(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *self) {
  UnicornMachine &m = Self(self);
  const std::uint64_t key = address << 16 | (size & 0xFFFF);
  // A block runs hundreds of times a dispatch: a direct-mapped cache in
  // front of the map of every shape.
  RecentShape &recent = m.recent_[(address * 0x9E3779B97F4A7C15u) >> 54];
  if (!recent.valid || recent.key != key) [[unlikely]]
    m.LoadShape(uc, address, size, recent);
  m.block_address_ = address;
  m.block_stores_ = recent.stores;
  m.block_store_count_ = recent.store_count;
  m.arrived_ = 0;
  m.matched_ = 0;
  std::uint64_t n = recent.instructions;
  if (recent.repeated_string_first && address == m.previous_last_ && n > 0)
    --n;
  m.previous_last_ = address + recent.last_offset;
  m.executed_ += n;
  if (m.config_.counted.Contains(address))
    m.counted_ += n;
  if (m.executed_ > m.bound_) [[unlikely]]
    m.StopAtBound();
}

void UnicornMachine::StopAtBound() {
  StopWith({Stop::Kind::Bound, 0, fmt::format("more than {} instructions", bound_)});
}

// Out of the block hook's path, which then saves fewer registers.
void UnicornMachine::LoadShape(uc_engine *uc, std::uint64_t address, std::uint32_t size,
                               RecentShape &recent) {
  const std::uint64_t key = address << 16 | (size & 0xFFFF);
  auto it = shapes_.find(key);
  if (it == shapes_.end()) {
    std::vector<std::uint8_t> bytes(size);
    BlockShape shape{1, address, false, {}};
    if (size > 0 && uc_mem_read(uc, address, bytes.data(), size) == UC_ERR_OK)
      shape = disassembler_.Shape(address, bytes);
    it = shapes_.emplace(key, shape).first;
    if (arrived_sizes_.size() < shape.stores.size())
      arrived_sizes_.resize(shape.stores.size());
  }
  // Nodes of the map stay where they are: the pointers into a shape's
  // stores hold.
  const BlockShape &shape = it->second;
  // A block is at most 64 KiB (its size is 16 bits of the key).
  recent = {key,
            shape.stores.data(),
            static_cast<std::uint32_t>(shape.stores.size()),
            static_cast<std::uint32_t>(shape.last - address),
            shape.instructions,
            shape.repeated_string_first,
            true};
}

void UnicornMachine::OnCode(uc_engine *, std::uint64_t address, std::uint32_t, void *self) {
  Self(self).observer_.Instruction(address);
}

void UnicornMachine::OnOut(uc_engine *uc, std::uint32_t port, int, std::uint32_t, void *self) {
  UnicornMachine &m = Self(self);
  if (m.server_ != nullptr && !m.stop_) {
    // A service reads its arguments through ESP and a return its status in
    // EAX: the other registers are read only where a server asks for them.
    // EIP is not kept up to date inside a block, and EFLAGS would have to
    // be computed from the engine's own form of them: neither is read, as
    // neither is written back.
    Registers registers;
    int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ESP};
    void *fields[] = {&registers.eax, &registers.esp};
    uc_reg_read_batch(uc, ids, fields, static_cast<int>(std::size(ids)));
    const Registers before = registers;
    const TrapServer::Served served =
        m.server_->ServePort(static_cast<std::uint16_t>(port), m.block_address_, registers);
    if (served != TrapServer::Served::No) {
      // EIP stays: writing it inside a hook makes the engine stop and
      // flush its translations. EFLAGS too: inside a block the engine
      // keeps them in a form of its own, which a write would not reach.
      // A service changes EAX and ESP; only the end of a callback's frame,
      // more.
      m.SetChangedRegisters(before, registers, served == TrapServer::Served::General);
      return;
    }
  }
  m.StopWith({Stop::Kind::PortWrite, static_cast<std::uint16_t>(port), {}});
}

void UnicornMachine::OnInterrupt(uc_engine *uc, std::uint32_t number, void *self) {
  std::uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  Self(self).StopWith({Stop::Kind::Fault, 0, fmt::format("exception {} at {:#x}", number, eip)});
}

bool UnicornMachine::OnInvalidInstruction(uc_engine *uc, void *self) {
  std::uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  Self(self).StopWith({Stop::Kind::Fault, 0, fmt::format("invalid instruction at {:#x}", eip)});
  return false;
}

bool UnicornMachine::OnInvalidAccess(uc_engine *uc, uc_mem_type type, std::uint64_t address,
                                     int size, std::int64_t, void *self) {
  std::uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  UnicornMachine &m = Self(self);
  // An access the map refuses ends the run where it happened; the access
  // itself is not carried out.
  if (!m.stop_) {
    m.stop_ = Stop{Stop::Kind::Fault, 0,
                   fmt::format("{}-byte {} {:#x} at {:#x}", size, AccessName(type), address, eip)};
  }
  return false;
}

std::uint64_t UnicornMachine::OnIoRead(uc_engine *, std::uint64_t offset, unsigned size,
                                       void *region) {
  Region &r = *static_cast<Region *>(region);
  const std::span<std::uint8_t> bytes = r.pages.bytes();
  if (offset >= bytes.size())
    return 0;
  // The host is little-endian too. Each width loaded as itself: a narrow
  // copy into a wide variable stalls on reading it back.
  const std::uint8_t *at = bytes.data() + offset;
  if (size <= bytes.size() - offset) {
    switch (size) {
    case 1:
      return *at;
    case 2:
      return Load<std::uint16_t>(at);
    case 4:
      return Load<std::uint32_t>(at);
    case 8:
      return Load<std::uint64_t>(at);
    default:
      break;
    }
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && i < 8 && offset + i < bytes.size(); ++i)
    value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

template <unsigned kSize>
[[gnu::always_inline]] inline void UnicornMachine::SizedIoWrite(Region &r, std::uint64_t offset,
                                                                std::uint64_t value) {
  // What is read of the region, before the byte stores below, which the
  // compiler must assume change anything.
  const std::span<std::uint8_t> bytes = r.pages.bytes();
  UnicornMachine &m = *r.machine;
  const GuestAddress address = r.range.begin + offset;
  const bool watched = r.watched, watched_whole = r.watched_whole;
  StackStores *const stack = r.stack_stores;
  if (offset >= bytes.size() || bytes.size() - offset < kSize) [[unlikely]]
    return IoWrite(r, offset, kSize, value);
  std::memcpy(bytes.data() + offset, &value, kSize);
  if (!m.watching_)
    return;
  const std::size_t index = m.arrived_++;
  if (index < m.block_store_count_)
    m.arrived_sizes_[index] = kSize;
  if (!watched)
    return;
  if (watched_whole) {
    if (stack != nullptr && stack->template FollowSized<kSize>(address, value)) {
      if (stack->Reported(address, kSize))
        m.Report(address, kSize, value, index, true);
      return;
    }
    if (PoolStores *pool = r.pool_stores; pool != nullptr && pool->Follow(address, kSize)) {
      if (pool->Reported(address, kSize))
        m.Report(address, kSize, value, index, true);
      return;
    }
  }
  m.OtherWatchedWrite(r, address, kSize, value, index);
}

// Each width a store has, with its own copy of the path: the width is a
// constant in it, and every store of a dispatch is one of these four.
void UnicornMachine::OnIoWrite(uc_engine *, std::uint64_t offset, unsigned size,
                               std::uint64_t value, void *region) {
  Region &r = *static_cast<Region *>(region);
  switch (size) {
  case 1:
    return SizedIoWrite<1>(r, offset, value);
  case 2:
    return SizedIoWrite<2>(r, offset, value);
  case 4:
    return SizedIoWrite<4>(r, offset, value);
  case 8:
    return SizedIoWrite<8>(r, offset, value);
  default:
    return IoWrite(r, offset, size, value);
  }
}

void UnicornMachine::IoWrite(Region &r, std::uint64_t offset, unsigned size, std::uint64_t value) {
  // What is read of the region, before the byte stores below, which the
  // compiler must assume change anything.
  const std::span<std::uint8_t> bytes = r.pages.bytes();
  UnicornMachine &m = *r.machine;
  const GuestAddress address = r.range.begin + offset;
  const bool watched = r.watched, watched_whole = r.watched_whole;
  StackStores *const stack = r.stack_stores;
  if (offset >= bytes.size())
    return;
  std::uint8_t *at = bytes.data() + offset;
  switch (size <= bytes.size() - offset ? size : 0) {
  case 1:
    *at = static_cast<std::uint8_t>(value);
    break;
  case 2:
    Put(at, static_cast<std::uint16_t>(value));
    break;
  case 4:
    Put(at, static_cast<std::uint32_t>(value));
    break;
  case 8:
    Put(at, value);
    break;
  default:
    for (std::size_t i = 0; i < size && i < 8 && offset + i < bytes.size(); ++i)
      at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    break;
  }
  // Nothing watched anywhere: nobody asks which instruction stored.
  if (!m.watching_)
    return;
  // Only the size is kept: the shape is read when the store is reported,
  // not at every store.
  const std::size_t index = m.arrived_++;
  if (index < m.block_store_count_)
    m.arrived_sizes_[index] = static_cast<std::uint8_t>(size);
  if (!watched)
    return;
  // Nearly every store a dispatch makes goes to the stack: followed here,
  // with no call for it unless somebody asked to see it. Everything else
  // is out of line, and keeps its registers out of this path.
  if (watched_whole && stack != nullptr && stack->Follow(address, size, value)) {
    if (stack->Reported(address, size))
      m.Report(address, size, value, index, true);
    return;
  }
  m.OtherWatchedWrite(r, address, size, value, index);
}

void UnicornMachine::OtherWatchedWrite(const Region &r, GuestAddress address, unsigned size,
                                       std::uint64_t value, std::size_t index) {
  if (!r.watched_whole) {
    if (std::none_of(config_.watch_writes.begin(), config_.watch_writes.end(),
                     [&](const Range &w) { return w.Contains(address); }))
      return;
    if (r.stack_stores != nullptr && r.stack_stores->Follow(address, size, value)) {
      if (r.stack_stores->Reported(address, size))
        Report(address, size, value, index, true);
      return;
    }
  }
  if (r.pool_stores != nullptr && r.pool_stores->Follow(address, size)) {
    if (r.pool_stores->Reported(address, size))
      Report(address, size, value, index, true);
    return;
  }
  Report(address, size, value, index, false);
}

void UnicornMachine::Report(GuestAddress address, unsigned size, std::uint64_t value,
                            std::size_t index, bool followed) {
  // Filled in place and passed by reference: a copy assembled from narrower
  // stores stalls on being read back whole.
  GuestStore &store = store_;
  store.followed = followed;
  store.pc = StoreName(index);
  store.address = address;
  store.size = size;
  store.value = value;
  store.block = block_address_;
  observer_.GuestWrite(store);
}

// A block's stores arrive in its order; a store of another size than the
// one the shape has there (an unaligned store arrives byte by byte) leaves
// it and the rest of the block unnamed.
std::optional<GuestAddress> UnicornMachine::StoreName(std::size_t index) {
  while (matched_ <= index && matched_ < block_store_count_ &&
         arrived_sizes_[matched_] == block_stores_[matched_].size)
    ++matched_;
  if (index < matched_)
    return block_stores_[index].instruction;
  return std::nullopt;
}

void UnicornMachine::OnWatchedRead(uc_engine *uc, uc_mem_type, std::uint64_t address, int size,
                                   std::int64_t, void *self) {
  // A memory hook sees the program counter of the loading instruction.
  std::uint32_t eip = 0;
  const bool known = uc_reg_read(uc, UC_X86_REG_EIP, &eip) == UC_ERR_OK;
  Self(self).observer_.GuestRead(address, static_cast<unsigned>(size),
                                 known ? std::optional<GuestAddress>(eip) : std::nullopt);
}

} // namespace emu
