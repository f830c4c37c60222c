/*
 * Paints the stack, marks what is written to it and measures how deep it was used. Reset starts a
 * dispatch, writes are marked during it, and Capture ends it by setting dirty_from_, the address
 * from which the next Reset repaints and unmarks. Capture therefore has to follow the last write:
 * one made later, below dirty_from_, would outlive that Reset.
 */
#include "StackWatch.h"

#include <algorithm>
#include <cstring>

namespace emu {

std::uint8_t StackWatch::PaintAt(GuestAddress address) {
  // A multiplicative hash of the address, mixed once more.
  std::uint32_t x = static_cast<std::uint32_t>(address) * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return static_cast<std::uint8_t>(x >> 24);
}

StackWatch::StackWatch(Range stack)
    : stack_(stack), written_(stack.size, 0), lowest_written_(stack.end()), paint_(stack.size),
      dirty_from_(stack.begin) {
  for (std::size_t i = 0; i < paint_.size(); ++i)
    paint_[i] = PaintAt(stack.begin + i);
}

void StackWatch::Reset(Machine &machine) {
  const std::size_t from = dirty_from_ - stack_.begin;
  machine.Write(dirty_from_, std::span(paint_).subspan(from));
  std::fill(written_.begin() + from, written_.end(), 0);
  lowest_written_ = stack_.end();
  deepest_.reset();
  // Until a Capture narrows it, the whole stack counts as dirty.
  dirty_from_ = stack_.begin;
}

Range StackWatch::Clip(Range range) const {
  const GuestAddress begin = std::max(range.begin, stack_.begin);
  const GuestAddress end = std::min(range.end(), stack_.end());
  // An empty result still begins at the stack's start, so FirstUnwritten's offset stays valid.
  return begin < end ? Range{begin, end - begin} : Range{stack_.begin, 0};
}

void StackWatch::MarkWrittenRange(GuestAddress address, std::uint64_t size) {
  const Range r = Clip({address, size});
  if (r.size == 0)
    return;
  std::memset(written_.data() + (r.begin - stack_.begin), 1, r.size);
  lowest_written_ = std::min(lowest_written_, r.begin);
}

std::optional<GuestAddress> StackWatch::FirstUnwritten(Range range) const {
  const Range r = Clip(range);
  const auto from = written_.begin() + (r.begin - stack_.begin);
  const auto unwritten = std::find(from, from + r.size, std::uint8_t{0});
  if (unwritten == from + r.size)
    return std::nullopt;
  return r.begin + (unwritten - from);
}

void StackWatch::Capture(Machine &machine) {
  if (every_write_marked_) {
    deepest_ = LowestWritten();
    dirty_from_ = deepest_.value_or(stack_.end());
    return;
  }
  // Nothing means the stack could not be compared: deepest_ and dirty_from_ stay as they were. The
  // paint's size means no byte differs.
  const std::optional<std::size_t> painted = machine.Mismatch(stack_.begin, paint_);
  if (!painted)
    return;
  deepest_ = LowestWritten();
  if (*painted < paint_.size() && (!deepest_ || stack_.begin + *painted < *deepest_))
    deepest_ = stack_.begin + *painted;
  dirty_from_ = deepest_.value_or(stack_.end());
}

std::optional<GuestAddress> StackWatch::FirstPaintedRun(GuestAddress address,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::size_t run) const {
  // Empty input makes run 0, which finds nothing rather than an empty run.
  run = std::min(run, bytes.size());
  std::size_t running = 0;
  for (std::size_t i = 0; i < bytes.size() && run > 0; ++i) {
    const GuestAddress at = address + i;
    const bool paint = stack_.Contains(at) && bytes[i] == paint_[at - stack_.begin];
    running = paint ? running + 1 : 0;
    // With run 4 and paint at indexes 2 to 5, the fourth match comes at i = 5 and address + 2 is
    // returned.
    if (running == run)
      return at + 1 - run;
  }
  return std::nullopt;
}

} // namespace emu
