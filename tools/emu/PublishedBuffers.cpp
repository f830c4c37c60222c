/*
 * Checks that sensitive stack buffers are zeroed before their owner returns, by pointing candidate
 * return cells at a trap. Watch scans the stack above a buffer and swaps each likely return
 * address for the trap's, keeping the old value in a list that all buffers share. Stores and Look
 * then mark bytes as cleared. Returned judges the buffers tied to the cell returned through, and
 * restores cells no other buffer needs; Forget undoes everything without judging.
 */
#include "PublishedBuffers.h"

#include <algorithm>

#include <fmt/format.h>

#include "GuestLayout.h"
#include "LittleEndian.h"
#include "Traps.h"

namespace emu {

namespace {

using layout::kCallArgs;
using layout::kStack;

constexpr unsigned kLongestCall = 7; // FF /2 with a SIB byte and a 32-bit displacement

} // namespace

// The scan starts at the first 4-byte step from `esp` that is not below the buffer's end: with esp
// 0x1000 and an end of 0x1015, at 0x1018. A buffer is followed only once the stack above it has
// been read.
void PublishedBuffers::Watch(const char *what, Range buffer, std::uint32_t esp) {
  // Only the stack has owners; a buffer below the stack pointer has none
  // left.
  if (!kStack.Contains(buffer.begin, buffer.size) || buffer.size == 0 || buffer.begin < esp)
    return;
  // Return cells sit where the stack pointer was, 4-byte steps from it.
  const GuestAddress first = esp + (buffer.end() - esp + 3) / 4 * 4;
  const GuestAddress top = kCallArgs; // the platform's return cell lies just below
  if (first + 4 > top)
    return;
  scanned_.resize(top - first);
  if (!machine_.Read(first, scanned_))
    return;
  if (spare_.empty())
    spare_.emplace_back();
  Buffer &watched = buffers_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  watched.what = what;
  watched.range = buffer;
  watched.cleared.assign(buffer.size, false);
  watched.uncleared = buffer.size;
  watched.cells.clear();
  const auto own_trap = static_cast<std::uint32_t>(TrapAddress(Trap::OwnerReturn));
  for (GuestAddress cell = first; cell + 4 <= top; cell += 4) {
    const std::uint32_t value = le::Read32(std::span(scanned_).subspan(cell - first).first<4>());
    // This cell is recorded but not rewritten, since it holds a platform trap already.
    if (value == TrapAddress(Trap::Return)) {
      // A call the platform made: nothing the owner can be above.
      watched.cells.push_back(cell);
      break;
    }
    // An earlier buffer redirected this cell, so it is shared; the real address stays in the list.
    if (value == own_trap && RedirectedFrom(cell) != nullptr) {
      watched.cells.push_back(cell);
    } else if (ReturnsIntoImage(value)) {
      if (machine_.WriteU32(cell, own_trap)) {
        // A record can outlive its cell's contents when the guest has since pushed a new return
        // address there. Updating it keeps one record per cell, which RedirectedFrom needs because
        // it stops at the first match.
        if (std::uint32_t *held = RedirectedFrom(cell))
          *held = value;
        else
          redirected_.emplace_back(cell, value);
        watched.cells.push_back(cell);
      }
    }
  }
  Span();
}

std::uint32_t *PublishedBuffers::RedirectedFrom(GuestAddress cell) {
  for (auto &[at, held] : redirected_) {
    if (at == cell)
      return &held;
  }
  return nullptr;
}

void PublishedBuffers::Unredirect(GuestAddress cell) {
  std::erase_if(redirected_, [cell](const auto &entry) { return entry.first == cell; });
}

void PublishedBuffers::Span() {
  if (buffers_.empty()) {
    SetSpan({});
    return;
  }
  // The span may take in gaps between buffers, so StoredInto tests each buffer again.
  GuestAddress begin = buffers_.front().range.begin, end = buffers_.front().range.end();
  for (const Buffer &b : buffers_) {
    begin = std::min(begin, b.range.begin);
    end = std::max(end, b.range.end());
  }
  SetSpan({begin, end - begin});
}

void PublishedBuffers::SetSpan(Range span) {
  spanned_ = span;
  if (report_to_ != nullptr)
    report_to_->ReportInto(span);
}

bool PublishedBuffers::ReturnsIntoImage(std::uint32_t address) {
  // The shortest indirect CALL takes two bytes, so no call can end closer to the image's start.
  if (!image_.Contains(address) || address - image_.begin < 2)
    return false;
  if (auto known = after_call_.find(address); known != after_call_.end())
    return known->second;
  // Near the start fewer bytes are available: an address 5 bytes in gives 5, not 7.
  const unsigned n = std::min<GuestAddress>(kLongestCall, address - image_.begin);
  std::uint8_t before[kLongestCall];
  const bool call = machine_.Read(address - n, std::span(before, n)) &&
                    disassembler_.CallEndsAt(address, std::span(before, n));
  after_call_.emplace(address, call);
  return call;
}

void PublishedBuffers::Look() {
  for (Buffer &b : buffers_) {
    // Most traps come once the module has cleared the buffer: nothing to
    // read then.
    if (b.uncleared == 0)
      continue;
    // At every trap: the bytes go into one buffer kept for it.
    look_.resize(b.range.size);
    const std::span<std::uint8_t> bytes(look_);
    if (!machine_.Read(b.range.begin, bytes))
      continue;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == 0)
        Clear(b, i);
    }
  }
}

void PublishedBuffers::StoredInto(GuestAddress address, unsigned size, std::uint64_t value) {
  for (Buffer &b : buffers_) {
    if (!b.range.Overlaps({address, size}))
      continue;
    // Only eight bytes of the value are known, so later ones are not taken as cleared. A 4-byte
    // store of 0x00ff0000 clears offsets 0, 1 and 3.
    for (unsigned i = 0; i < size && i < 8; ++i) {
      if (b.range.Contains(address + i) && static_cast<std::uint8_t>(value >> (8 * i)) == 0)
        Clear(b, address + i - b.range.begin);
    }
  }
}

std::optional<std::uint32_t> PublishedBuffers::Returned(GuestAddress cell, const char *phase) {
  std::optional<std::uint32_t> original;
  if (const std::uint32_t *held = RedirectedFrom(cell)) {
    // Copied before Unredirect erases the entry `held` points into.
    original = *held;
    Unredirect(cell);
  }
  if (buffers_.empty())
    return original;
  // Catches bytes zeroed since the last trap, before anything is judged.
  Look();
  released_.clear();
  // Those the function owned are let go, in order, into the spares.
  std::size_t kept_count = 0;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    Buffer &b = buffers_[i];
    if (std::find(b.cells.begin(), b.cells.end(), cell) == b.cells.end()) {
      // Swapping gathers the released buffers at the tail: of A, B, C with B released, the order
      // becomes A, C, B and only B is popped.
      if (kept_count != i)
        std::swap(buffers_[kept_count], b);
      ++kept_count;
      continue;
    }
    const auto kept = std::find(b.cleared.begin(), b.cleared.end(), false);
    if (kept != b.cleared.end()) {
      const auto count = std::count(b.cleared.begin(), b.cleared.end(), false);
      violations_.Add(fmt::format("{}: {} remains on the stack at {:#x}: {} of its {} bytes, the "
                                  "first at {:#x}, never read zero before the function that owns "
                                  "them returned",
                                  phase, b.what, b.range.begin, count, b.range.size,
                                  b.range.begin + (kept - b.cleared.begin())));
    }
    released_.insert(released_.end(), b.cells.begin(), b.cells.end());
  }
  while (buffers_.size() > kept_count) {
    spare_.push_back(std::move(buffers_.back()));
    buffers_.pop_back();
  }
  Span();
  // An outer function's buffer may list the same cells, which must then stay redirected. The cell
  // just returned through, or one listed twice, has no record left by the time Restore sees it, so
  // nothing happens.
  for (GuestAddress other : released_) {
    const bool still_used = std::any_of(buffers_.begin(), buffers_.end(), [&](const Buffer &b) {
      return std::find(b.cells.begin(), b.cells.end(), other) != b.cells.end();
    });
    if (!still_used)
      Restore(other);
  }
  return original;
}

// A cell that still holds the trap gets its return address back.
void PublishedBuffers::Restore(GuestAddress cell) {
  const std::uint32_t *held = RedirectedFrom(cell);
  if (held == nullptr)
    return;
  // If the guest has reused the cell for something else, writing the old address would corrupt its
  // data.
  if (machine_.ReadU32(cell) == TrapAddress(Trap::OwnerReturn))
    machine_.WriteU32(cell, *held);
  Unredirect(cell);
}

// Cells are restored while the list still holds their addresses, and buffers still uncleared are
// dropped without a report.
void PublishedBuffers::Forget() {
  for (const auto &[cell, held] : redirected_) {
    if (machine_.ReadU32(cell) == TrapAddress(Trap::OwnerReturn))
      machine_.WriteU32(cell, held);
  }
  redirected_.clear();
  while (!buffers_.empty()) {
    spare_.push_back(std::move(buffers_.back()));
    buffers_.pop_back();
  }
  SetSpan({});
}

} // namespace emu
