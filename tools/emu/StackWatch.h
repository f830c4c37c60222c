// What the module did with its stack: painted before every dispatch, every
// byte written since (by the module's own stores or by a service on its
// behalf) remembered, so that a published value can be checked for bytes
// nobody wrote, and the deepest use measured.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Machine.h"
#include "SmallCopy.h"

namespace emu {

class StackWatch {
public:
  // The paint differs from byte to byte, by address, so that data the module
  // handles (a field of 0xCC bytes, say) is not taken for stack nobody wrote,
  // where an engine without write watches can only compare with the paint.
  static std::uint8_t PaintAt(GuestAddress address);

  explicit StackWatch(Range stack);

  const Range &range() const { return stack_; }
  // Every write to the stack, the guest's own included, reaches MarkWritten:
  // nothing below the lowest byte written can differ from the paint, so
  // Capture reads and scans only from there.
  void set_every_write_marked(bool every) { every_write_marked_ = every; }

  // Paints the stack and forgets every write. Only what the last Capture
  // found touched is painted again; without a Capture since the last Reset,
  // all of it.
  void Reset(Machine &machine);
  // The part of [address, address + size) inside the stack was written.
  // Called for every guest store into the stack: one store inside it is
  // marked here, anything else out of line.
  void MarkWritten(GuestAddress address, std::uint64_t size) {
    if (size <= 8 && stack_.Contains(address, size)) {
      MarkStoreInside(address, static_cast<unsigned>(size));
      return;
    }
    MarkWrittenRange(address, size);
  }
  // The same for a store of at most 8 bytes known to lie inside the stack.
  void MarkStoreInside(GuestAddress address, unsigned size) {
    static constexpr std::uint8_t kOnes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Every load before the byte store, which the compiler must assume
    // changes anything.
    if (address < lowest_written_)
      lowest_written_ = address;
    CopySmall(written_.data() + (address - stack_.begin), kOnes, size);
  }
  // Whether somebody wrote the byte at `at`, inside the stack.
  bool Written(GuestAddress at) const { return written_[at - stack_.begin] != 0; }
  // The first byte of `range` inside the stack that nobody wrote.
  std::optional<GuestAddress> FirstUnwritten(Range range) const;
  // Reads what the stack holds now, for Deepest.
  void Capture(Machine &machine);
  // As of the last Capture: the lowest address that was written or holds
  // anything but paint; nothing when the stack is untouched.
  std::optional<GuestAddress> Deepest() const { return deepest_; }
  // Where `bytes`, as read from `address` on, first hold the paint for `run`
  // bytes running (for all of them, when fewer); only stack bytes count.
  std::optional<GuestAddress>
  FirstPaintedRun(GuestAddress address, std::span<const std::uint8_t> bytes, std::size_t run) const;

private:
  Range Clip(Range range) const;
  std::optional<GuestAddress> LowestWritten() const {
    return lowest_written_ < stack_.end() ? std::optional(lowest_written_) : std::nullopt;
  }
  void MarkWrittenRange(GuestAddress address, std::uint64_t size);

  Range stack_;
  std::vector<std::uint8_t> written_; // 1 where written
  GuestAddress lowest_written_;       // the stack's end while nothing is written
  std::vector<std::uint8_t> paint_;
  GuestAddress dirty_from_; // below this the stack holds paint
  std::optional<GuestAddress> deepest_;
  bool every_write_marked_ = false;
};

} // namespace emu
