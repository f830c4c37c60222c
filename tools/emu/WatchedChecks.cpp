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
  WatchedChecks(CheckContext &context, StackStores &stores, PoolStores &pool)
      : c_(context), stores_(stores), pool_(pool) {
    c_.stack.set_every_write_marked(true);
  }

  const char *name() const override { return "watched"; }

  void Reset() override {
    // Every store into the window is seen, so only what was stored to
    // needs zeroing again.
    if (const Range stored = pool_.stored(); stored.size > 0)
      c_.machine.Fill(stored.begin, stored.size, 0);
    pool_.Reset(c_.foundation != nullptr ? &c_.foundation->pool : nullptr);
    stores_.Reset();
    overrun_pcs_.clear();
  }

  // The engine follows most stores itself (MachineConfig::stack_stores and
  // pool_stores): what it hands over here is the rest, and those it was
  // asked to report.
  void GuestStored(const GuestStore &store) override {
    if (kStack.Contains(store.address, store.size) &&
        (store.followed || stores_.Follow(store.address, store.size, store.value)))
      return;
    OtherStore(store);
  }

  void HostStored(GuestAddress address, std::span<const std::uint8_t> bytes) override {
    c_.stack.MarkWritten(address, bytes.size());
    pool_.Stored({address, bytes.size()});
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
      if (!kStack.Contains(at) || !c_.stack.Written(at))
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
    pool_.Stored({address, size});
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

  CheckContext &c_;
  StackStores &stores_;
  PoolStores &pool_;
  std::vector<GuestAddress> overrun_pcs_;
};

} // namespace

std::unique_ptr<CheckPolicy> MakeWatchedChecks(CheckContext &context, StackStores &stores,
                                               PoolStores &pool) {
  return std::make_unique<WatchedChecks>(context, stores, pool);
}

std::vector<Range> WatchedChecksRanges() {
  return {kStack, kPoolReach};
}

} // namespace emu
