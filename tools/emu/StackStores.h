// What the stores into the stack did to it, followed store by store: every
// byte's contents as the stores left them and what it held before its last
// store, and each stored byte marked in the StackWatch. The contents are kept
// here rather than read from the stack, because the platform points return
// cells at a trap behind the module's back (PublishedBuffers): what the
// module stored there is what counts.
//
// Every stack store of a dispatch passes through Follow, so it is inline and
// concrete: an engine that watches stores hands it each guest store itself
// (MachineConfig::stack_stores) instead of calling the observer, and calls
// the observer as well only for a store into the range set by ReportInto.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "Machine.h"
#include "StackWatch.h"

namespace emu {

static_assert(std::endian::native == std::endian::little, "a store's value is copied as it is");

class StackStores {
public:
  explicit StackStores(StackWatch &stack);

  const Range &range() const { return range_; }

  // A store of 1, 2, 4 or 8 bytes inside the stack, `value` least
  // significant byte first: followed, and true. Any other: false, and
  // nothing done. Inlined into the engine's store path, whose cost it is.
  [[gnu::always_inline]] bool Follow(GuestAddress address, unsigned size, std::uint64_t value) {
    // One switch on the width: each copy is then one fixed-size access.
    switch (size) {
    case 1:
      return FollowSized<1>(address, value);
    case 2:
      return FollowSized<2>(address, value);
    case 4:
      return FollowSized<4>(address, value);
    case 8:
      return FollowSized<8>(address, value);
    default:
      return false;
    }
  }
  // The same for a store known to be kSize bytes wide.
  template <unsigned kSize>
  [[gnu::always_inline]] bool FollowSized(GuestAddress address, std::uint64_t value) {
    if (!range_.Contains(address, kSize))
      return false;
    Store<kSize>(address, value);
    return true;
  }
  // Stores into `reported` are reported to the observer too, until the next
  // call; nothing is before the first.
  void ReportInto(Range reported) { reported_ = reported; }
  bool Reported(GuestAddress address, unsigned size) const {
    return reported_.Overlaps({address, size});
  }

  // One byte of a store Follow does not take (another width, across the
  // stack's edge, or by the host on the module's behalf); nothing outside
  // the stack. Without `byte` (past the eighth of a wider store) the
  // contents stay as they were.
  void Record(GuestAddress at, std::optional<std::uint8_t> byte);
  // The same for every byte of `bytes`, stored from `address` on.
  void Record(GuestAddress address, std::span<const std::uint8_t> bytes);
  // What the byte at `at`, inside the stack, held before its last store.
  std::uint8_t Before(GuestAddress at) const { return before_[at - range().begin]; }
  // Back to the paint, as StackWatch::Reset leaves the stack; forgets every
  // store.
  void Reset();

private:
  template <unsigned kSize>
  [[gnu::always_inline]] void Store(GuestAddress address, std::uint64_t value) {
    // Every load before the first byte store, which the compiler must
    // assume changes anything: nothing is loaded twice.
    const std::size_t at = address - range_.begin;
    std::uint8_t *const before = before_.data() + at;
    std::uint8_t *const content = content_.data() + at;
    if (address < touched_from_)
      touched_from_ = address;
    stack_.MarkStoreInside(address, kSize);
    std::memcpy(before, content, kSize);
    std::memcpy(content, &value, kSize);
  }

  StackWatch &stack_;
  const Range range_; // the stack's, kept here: one load fewer at every store
  std::vector<std::uint8_t> paint_;
  std::vector<std::uint8_t> content_; // the stack as the stores left it
  std::vector<std::uint8_t> before_;  // each byte before its last store
  GuestAddress touched_from_;         // below this both hold paint
  Range reported_;
};

} // namespace emu
