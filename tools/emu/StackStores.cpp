/*
 * Follows the stack's contents from the stores alone, beside what each byte held before its last
 * one. Both Record overloads lower touched_from_, so that Reset copies paint back only from there
 * up. Unlike Follow, neither marks the StackWatch.
 */
#include "StackStores.h"

#include <algorithm>

namespace emu {

StackStores::StackStores(StackWatch &stack)
    : stack_(stack), range_(stack.range()), paint_(range_.size), touched_from_(range_.end()) {
  for (std::size_t i = 0; i < paint_.size(); ++i)
    paint_[i] = StackWatch::PaintAt(range().begin + i);
  content_ = paint_;
  before_ = paint_;
}

void StackStores::Record(GuestAddress at, std::optional<std::uint8_t> byte) {
  if (!range().Contains(at))
    return;
  const std::size_t i = at - range().begin;
  // Done even without a byte: Before then gives the contents that stay.
  before_[i] = content_[i];
  if (byte)
    content_[i] = *byte;
  touched_from_ = std::min(touched_from_, at);
}

void StackStores::Record(GuestAddress address, std::span<const std::uint8_t> bytes) {
  const GuestAddress begin = std::max(address, range().begin);
  const GuestAddress end = std::min(address + bytes.size(), range().end());
  if (begin >= end)
    return;
  const std::size_t at = begin - range().begin;
  const std::size_t n = end - begin;
  std::copy_n(content_.begin() + at, n, before_.begin() + at);
  // A store of 4 bytes from 2 below the stack skips its first 2 and lands at index 0.
  std::copy_n(bytes.begin() + (begin - address), n, content_.begin() + at);
  touched_from_ = std::min(touched_from_, begin);
}

void StackStores::Reset() {
  const std::size_t from = touched_from_ - range().begin;
  std::copy(paint_.begin() + from, paint_.end(), content_.begin() + from);
  std::copy(paint_.begin() + from, paint_.end(), before_.begin() + from);
  touched_from_ = range().end();
}

} // namespace emu
