// The stores into the pool's reach, followed as they happen: what of it was
// stored to since the last Reset (to be zeroed again before the next
// dispatch), and whether a store lies in what the pool handed out. Like
// StackStores it is inline and concrete, for an engine that hands it each
// guest store itself (MachineConfig::pool_stores): only a store outside what
// was handed out is reported to the observer too, to be judged there.
#pragma once

#include <algorithm>
#include <cstdint>

#include "Machine.h"
#include "Pool.h"

namespace emu {

class PoolStores {
public:
  explicit PoolStores(Range reach) : reach_(reach) {}

  // A store wholly inside the reach: followed, and true. Any other: false,
  // and nothing done.
  [[gnu::always_inline]] bool Follow(GuestAddress address, unsigned size) {
    if (!reach_.Contains(address, size))
      return false;
    stored_begin_ = std::min(stored_begin_, address);
    stored_end_ = std::max(stored_end_, address + size);
    return true;
  }
  // Whether the observer must see the store too: it lies outside what the
  // pool handed out (nothing is judged before a dispatch sets the pool).
  bool Reported(GuestAddress address, unsigned size) const {
    return pool_ != nullptr && !pool_->Contains(address, size);
  }

  // The part of `stored` inside the reach was stored to, by anybody.
  void Stored(Range stored) {
    if (!stored.Overlaps(reach_))
      return;
    stored_begin_ = std::min(stored_begin_, std::max(stored.begin, reach_.begin));
    stored_end_ = std::max(stored_end_, std::min(stored.end(), reach_.end()));
  }
  // What was stored to since the last Reset; all of the reach before the
  // first.
  Range stored() const {
    return stored_end_ > stored_begin_ ? Range{stored_begin_, stored_end_ - stored_begin_}
                                       : Range{reach_.begin, 0};
  }
  // Forgets every store; `pool` is the dispatch's from now on (nullptr:
  // none).
  void Reset(const pei::Pool *pool) {
    stored_begin_ = reach_.end();
    stored_end_ = reach_.begin;
    pool_ = pool;
  }

private:
  const Range reach_;
  GuestAddress stored_begin_ = reach_.begin;
  GuestAddress stored_end_ = reach_.end();
  const pei::Pool *pool_ = nullptr;
};

} // namespace emu
