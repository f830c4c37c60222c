// The checks of an engine that cannot watch stores: memory is compared with
// what it held before. The pool window holds paint until the pool hands a
// block out (cleared then, as it would read here otherwise), so that any
// store elsewhere in it shows, a zero included; published stack bytes that
// still hold the stack's paint were never written.
#include <algorithm>

#include <fmt/format.h>

#include "CheckPolicy.h"
#include "GuestLayout.h"

namespace emu {

namespace {

using layout::kStack;

class ComparedChecks final : public CheckPolicy {
public:
  explicit ComparedChecks(CheckContext &context) : c_(context) {}

  const char *name() const override { return "compared"; }

  // What the last check found changed is painted again: all of the window
  // unless it found everything past the blocks handed out untouched.
  void Reset() override {
    const Range window = c_.pool_window;
    if (pool_paint_.size() < window.size) {
      // The window grew (or this is the first dispatch): paint all of it.
      const std::size_t had = pool_paint_.size();
      pool_paint_.resize(window.size);
      for (std::size_t i = had; i < pool_paint_.size(); ++i)
        pool_paint_[i] = StackWatch::PaintAt(window.begin + i);
      repaint_ = pool_paint_.size();
    }
    c_.machine.Write(window.begin, std::span(pool_paint_).first(repaint_));
    repaint_ = pool_paint_.size();
    stray_ = false;
  }

  void GuestStored(const GuestStore &) override {}

  void HostStored(GuestAddress address, std::span<const std::uint8_t> bytes) override {
    c_.stack.MarkWritten(address, bytes.size());
  }

  void PoolHandedOut(Range block) override { c_.machine.Fill(block.begin, block.size, 0); }

  // Nobody knows which stack bytes were written, but bytes that still hold
  // the paint were not: a run of four of them in a published buffer or size
  // cell (or all of one shorter than that) is unwritten stack. A single
  // byte is left out, since data matches the paint by chance often enough;
  // so is a Set8 or SetBool value, passed in a slot the caller pushed.
  void CheckTokenWrite(const TokenWrite &w) override {
    if (w.service != pei::Service::SetPtr)
      return;
    const std::uint32_t *a = w.args;
    if (auto b = Painted(a[1], 4)) {
      c_.violations.Add(fmt::format("{}: SetPtr of token {} reads its size from stack bytes at "
                                    "{:#x}, which still hold the paint",
                                    c_.Phase(), a[0], *b));
    }
    auto size = c_.machine.ReadU32(a[1]);
    if (!size || a[2] == 0)
      return;
    if (auto b = Painted(a[2], *size)) {
      c_.violations.Add(fmt::format("{}: SetPtr of token {} publishes stack bytes at {:#x}, "
                                    "which still hold the paint",
                                    c_.Phase(), a[0], *b));
    }
  }

  // What a byte held before its last store is not known without watches.
  void CheckClearedBeforeFilled(Range, const char *) override {}

  // Outside the blocks the pool handed out, the window must still hold the
  // paint: a byte that changed there was written by somebody who had no
  // right to it.
  void CheckAfterCall() override {
    if (c_.foundation == nullptr)
      return;
    const pei::Pool &pool = c_.foundation->pool;
    // The pool hands out blocks upward from its base, so everything past its
    // high-water mark must be untouched: one comparison in place settles the
    // usual case.
    const Range window = c_.pool_window;
    const std::size_t handed_out =
        pool.base() == window.begin ? std::min<std::size_t>(pool.high_water(), window.size) : 0;
    const std::span<const std::uint8_t> rest = std::span(pool_paint_).subspan(handed_out);
    if (c_.machine.Mismatch(window.begin + handed_out, rest) == rest.size()) {
      // Blocks are handed out upward, so the last clean check covers the
      // earlier ones.
      if (!stray_)
        repaint_ = handed_out;
      return;
    }
    stray_ = true;
    repaint_ = pool_paint_.size();
    std::vector<std::uint8_t> now(window.size);
    if (!c_.machine.Read(window.begin, now))
      return;
    std::optional<GuestAddress> first;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const GuestAddress at = window.begin + i;
      if (now[i] != pool_paint_[i] && !pool.Contains(at, 1)) {
        first = first.value_or(at);
        ++count;
      }
    }
    if (first) {
      c_.violations.Add(fmt::format("{}: {} bytes of pool memory never handed out were written, "
                                    "the first at {:#x}",
                                    c_.Phase(), count, *first));
    }
  }

private:
  std::optional<GuestAddress> Painted(GuestAddress address, std::uint64_t size) {
    const GuestAddress begin = std::max<GuestAddress>(address, kStack.begin);
    const GuestAddress end = std::min<GuestAddress>(address + size, kStack.end());
    if (begin >= end)
      return std::nullopt;
    std::vector<std::uint8_t> bytes(end - begin);
    if (!c_.machine.Read(begin, bytes))
      return std::nullopt;
    return c_.stack.FirstPaintedRun(begin, bytes, 4);
  }

  CheckContext &c_;
  std::vector<std::uint8_t> pool_paint_; // the window before a dispatch
  // How much of the window Reset paints: all of it unless the checks since
  // the last Reset found nothing changed past the blocks handed out.
  std::size_t repaint_ = 0;
  bool stray_ = false; // a check found a byte changed there
};

} // namespace

std::unique_ptr<CheckPolicy> MakeComparedChecks(CheckContext &context) {
  return std::make_unique<ComparedChecks>(context);
}

} // namespace emu
