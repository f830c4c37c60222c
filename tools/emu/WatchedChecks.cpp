// The checks of an engine that sees every store into the stack and the pool
// window: each store is judged as it happens, and the stack's contents are
// followed store by store (StackStores), so that what a byte held before its
// last store is known when the module publishes it.
#include <algorithm>

#include <fmt/format.h>

#include "CheckPolicy.h"
#include "GuestLayout.h"
#include "LittleEndian.h"

namespace emu {

namespace {

using layout::kPoolReach;
using layout::kStack;

class WatchedChecks final : public CheckPolicy {
public:
  WatchedChecks(CheckContext &context, StackStores &stores) : c_(context), stores_(stores) {
    c_.stack.set_every_write_marked(true);
  }

  const char *name() const override { return "watched"; }

  void Reset() override {
    // Every store into the window is seen, so only what was stored to
    // needs zeroing again.
    if (pool_stored_end_ > pool_stored_begin_)
      c_.machine.Fill(pool_stored_begin_, pool_stored_end_ - pool_stored_begin_, 0);
    pool_stored_begin_ = kPoolReach.end();
    pool_stored_end_ = kPoolReach.begin;
    stores_.Reset();
    overrun_pcs_.clear();
  }

  // The engine follows most stack stores itself (MachineConfig::stack_stores);
  // what it hands over here is the rest.
  void GuestStored(const GuestStore &store) override {
    if (!store.followed && !stores_.Follow(store.address, store.size, store.value))
      OtherStore(store);
  }

  void HostStored(GuestAddress address, std::span<const std::uint8_t> bytes) override {
    c_.stack.MarkWritten(address, bytes.size());
    PoolStored({address, bytes.size()});
    stores_.Record(address, bytes);
  }

  void PoolHandedOut(Range) override {}

  // A published value must consist of bytes somebody wrote: the arguments
  // of the call as far as the service reads them (a UINT8 or BOOLEAN is the
  // low byte of its slot), and for SetPtr the size cell and the buffer. A
  // stack byte still holding the paint would publish whatever an earlier
  // user of the stack left there.
  void CheckTokenWrite(const TokenWrite &w) override {
    const std::uint32_t *a = w.args;
    const std::string_view op = pei::Info(w.service).name;
    const std::uint32_t read = w.service == pei::Service::SetPtr ? 12 : 4 + 1;
    if (auto b = c_.stack.FirstUnwritten({w.esp + 4, read})) {
      c_.violations.Add(fmt::format("{}: {} of token {} passes an argument from stack byte {:#x}, "
                                    "which was never written",
                                    c_.Phase(), op, a[0], *b));
    }
    if (w.service != pei::Service::SetPtr)
      return;
    if (auto b = c_.stack.FirstUnwritten({a[1], 4})) {
      c_.violations.Add(fmt::format("{}: SetPtr of token {} reads its size from stack byte {:#x}, "
                                    "which was never written",
                                    c_.Phase(), a[0], *b));
    }
    auto size = c_.machine.ReadU32(a[1]);
    if (!size || a[2] == 0)
      return;
    if (auto b = c_.stack.FirstUnwritten({a[2], *size})) {
      c_.violations.Add(fmt::format("{}: SetPtr of token {} publishes stack byte {:#x}, which was "
                                    "never written",
                                    c_.Phase(), a[0], *b));
    }
  }

  void CheckClearedBeforeFilled(Range buffer, const char *what) override {
    std::optional<GuestAddress> first;
    unsigned count = 0;
    for (GuestAddress at = buffer.begin; at < buffer.end(); ++at) {
      // A byte nobody wrote is told by CheckTokenWrite.
      if (!kStack.Contains(at) || c_.stack.FirstUnwritten({at, 1}))
        continue;
      if (stores_.Before(at) != 0) {
        first = first.value_or(at);
        ++count;
      }
    }
    if (first) {
      c_.violations.Add(fmt::format("{}: {} at {:#x} did not hold zeros before the published "
                                    "value was written into it ({} of its {} bytes, the first "
                                    "at {:#x})",
                                    c_.Phase(), what, buffer.begin, count, buffer.size, *first));
    }
  }

  void CheckAfterCall() override {}

private:
  // A store of another width than 1, 2, 4 or 8 bytes or across the stack's
  // edge, or one into the pool window: kept out of the path of every stack
  // store.
  [[gnu::noinline]] void OtherStore(const GuestStore &store) {
    const GuestAddress address = store.address;
    const unsigned size = store.size;
    if (kStack.Contains(address)) {
      c_.stack.MarkWritten(address, size);
      for (unsigned i = 0; i < size; ++i)
        stores_.Record(address + i,
                       i < 8 ? std::optional(static_cast<std::uint8_t>(store.value >> (8 * i)))
                             : std::nullopt);
      return;
    }
    PoolStored({address, size});
    if (c_.foundation == nullptr || c_.foundation->pool.Contains(address, size))
      return;
    // Once per instruction: a loop past the end of its buffer says it once.
    const GuestAddress pc = store.pc.value_or(store.block);
    if (std::find(overrun_pcs_.begin(), overrun_pcs_.end(), pc) != overrun_pcs_.end())
      return;
    overrun_pcs_.push_back(pc);
    c_.violations.Add(fmt::format("{}: {}-byte write at {:#x} by {} at {:#x}, to pool memory "
                                  "never handed out",
                                  c_.Phase(), size, address,
                                  store.pc ? "the instruction" : "an instruction of the block",
                                  pc));
  }

  void PoolStored(Range stored) {
    if (!stored.Overlaps(kPoolReach))
      return;
    pool_stored_begin_ = std::min(pool_stored_begin_, std::max(stored.begin, kPoolReach.begin));
    pool_stored_end_ = std::max(pool_stored_end_, std::min(stored.end(), kPoolReach.end()));
  }

  CheckContext &c_;
  StackStores &stores_;
  std::vector<GuestAddress> overrun_pcs_;
  // What of the pool window was stored to since the last Reset; all of it
  // before the first.
  GuestAddress pool_stored_begin_ = kPoolReach.begin;
  GuestAddress pool_stored_end_ = kPoolReach.end();
};

} // namespace

std::unique_ptr<CheckPolicy> MakeWatchedChecks(CheckContext &context, StackStores &stores) {
  return std::make_unique<WatchedChecks>(context, stores);
}

std::vector<Range> WatchedChecksRanges() {
  return {kStack, kPoolReach};
}

} // namespace emu
