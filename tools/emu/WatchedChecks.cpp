// The checks of an engine that sees every store into the stack and the pool
// window: each store is judged as it happens, and the stack's contents are
// followed store by store, so that what a byte held before its last store
// is known when the module publishes it.
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "CheckPolicy.h"
#include "GuestLayout.h"
#include "LittleEndian.h"
#include "SmallCopy.h"

namespace emu {

namespace {

using layout::kPoolReach;
using layout::kStack;

static_assert(std::endian::native == std::endian::little, "a store's value is copied as it is");

class WatchedChecks final : public CheckPolicy {
public:
  explicit WatchedChecks(CheckContext &context)
      : c_(context), paint_(kStack.size), content_(kStack.size), before_(kStack.size) {
    for (std::size_t i = 0; i < paint_.size(); ++i)
      paint_[i] = StackWatch::PaintAt(kStack.begin + i);
    content_ = paint_;
    before_ = paint_;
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
    const std::size_t from = touched_from_ - kStack.begin;
    std::copy(paint_.begin() + from, paint_.end(), content_.begin() + from);
    std::copy(paint_.begin() + from, paint_.end(), before_.begin() + from);
    touched_from_ = kStack.end();
    overrun_pcs_.clear();
  }

  void GuestStored(const GuestStore &store) override {
    const GuestAddress address = store.address;
    // One switch on the width for every copy the store makes: each copy is
    // then one fixed-size access.
    if (kStack.Contains(address, store.size)) {
      switch (store.size) {
      case 1:
        return StackStore<1>(address, store.value);
      case 2:
        return StackStore<2>(address, store.value);
      case 4:
        return StackStore<4>(address, store.value);
      case 8:
        return StackStore<8>(address, store.value);
      default:
        break;
      }
    }
    OtherStore(store);
  }

  void HostStored(GuestAddress address, std::span<const std::uint8_t> bytes) override {
    c_.stack.MarkWritten(address, bytes.size());
    PoolStored({address, bytes.size()});
    for (std::size_t i = 0; i < bytes.size(); ++i)
      Record(address + i, bytes[i]);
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
      if (before_[at - kStack.begin] != 0) {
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
  template <unsigned kSize> void StackStore(GuestAddress address, std::uint64_t value) {
    c_.stack.MarkStoreInside(address, kSize);
    const std::size_t at = address - kStack.begin;
    std::memcpy(&before_[at], &content_[at], kSize);
    std::memcpy(&content_[at], &value, kSize);
    touched_from_ = std::min(touched_from_, address);
  }

  // A store of another width than 1, 2, 4 or 8 bytes or across the stack's
  // edge, or one into the pool window: kept out of the path of every stack
  // store.
  [[gnu::noinline]] void OtherStore(const GuestStore &store) {
    const GuestAddress address = store.address;
    const unsigned size = store.size;
    if (kStack.Contains(address)) {
      c_.stack.MarkWritten(address, size);
      for (unsigned i = 0; i < size; ++i)
        Record(address + i, i < 8 ? std::optional(static_cast<std::uint8_t>(store.value >> (8 * i)))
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

  void Record(GuestAddress at, std::optional<std::uint8_t> byte) {
    if (!kStack.Contains(at))
      return;
    const std::size_t i = at - kStack.begin;
    before_[i] = content_[i];
    if (byte)
      content_[i] = *byte;
    touched_from_ = std::min(touched_from_, at);
  }

  CheckContext &c_;
  std::vector<std::uint8_t> paint_;
  std::vector<std::uint8_t> content_;        // the stack as the stores left it
  std::vector<std::uint8_t> before_;         // each byte before its last store
  GuestAddress touched_from_ = kStack.begin; // below this both hold paint
  std::vector<GuestAddress> overrun_pcs_;
  // What of the pool window was stored to since the last Reset; all of it
  // before the first.
  GuestAddress pool_stored_begin_ = kPoolReach.begin;
  GuestAddress pool_stored_end_ = kPoolReach.end();
};

} // namespace

std::unique_ptr<CheckPolicy> MakeWatchedChecks(CheckContext &context) {
  return std::make_unique<WatchedChecks>(context);
}

std::vector<Range> WatchedChecksRanges() {
  return {kStack, kPoolReach};
}

} // namespace emu
