// Stack buffers the module handed to SetPtr for a value that must not
// outlive its use (the field copy, the digest), each followed until the
// function that owns it returns: by then every byte must have read zero.
//
// The owner is found without symbols: the first cell above the buffer that
// holds a return address (a trap of the platform's, or an address in the
// image just past a CALL) is its return cell, since the owner's callees all
// live below the buffer. Stale return addresses in the owner's frame look
// the same, so every such cell up to the platform's own return is pointed
// at a trap; the first one returned through is the owner's, and the others
// get their values back. Between the publication and that return, a byte
// counts as cleared once it reads zero at any trap, or, where the engine
// watches stores, once zero is stored into it: a compiler that reuses a
// cleared slot of an inlined helper is not taken for one that never
// cleared it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Disassembler.h"
#include "Machine.h"
#include "StackStores.h"
#include "Violations.h"

namespace emu {

class PublishedBuffers {
public:
  PublishedBuffers(Machine &machine, Violations &violations, Disassembler &disassembler,
                   Range image)
      : machine_(machine), violations_(violations), disassembler_(disassembler), image_(image) {}

  // At a SetPtr trap whose caller's stack pointer is `esp`. `what` names the
  // value in reports ("the digest published to token 26").
  void Watch(const char *what, Range buffer, std::uint32_t esp);
  // At every trap: bytes that read zero now have been cleared.
  void Look();
  // A guest store the engine watched: `size` bytes of `value`, least
  // significant first.
  void Stored(GuestAddress address, unsigned size, std::uint64_t value) {
    // Every guest store comes here; most while nothing is followed, or
    // outside what is.
    if (spanned_.Overlaps({address, size}))
      StoredInto(address, size, value);
  }
  // Keeps `stores` told the smallest range holding every buffer followed
  // (StackStores::ReportInto): only stores into it matter to Stored.
  void ReportSpanTo(StackStores *stores) {
    report_to_ = stores;
    SetSpan(spanned_);
  }
  // A function returned, ESP just above its return cell `cell`. Reports the
  // buffers it owned that were not cleared; the address it was returning
  // to when its cell was pointed at the trap, nothing otherwise.
  std::optional<std::uint32_t> Returned(GuestAddress cell, const char *phase);
  // A call into the image is over, returned or aborted.
  void Forget();

private:
  struct Buffer {
    const char *what;
    Range range;
    std::vector<bool> cleared;
    std::size_t uncleared = 0;       // of `cleared`, the bytes still false
    std::vector<GuestAddress> cells; // candidate return cells, lowest first
  };
  bool ReturnsIntoImage(std::uint32_t address);
  void StoredInto(GuestAddress address, unsigned size, std::uint64_t value);
  static void Clear(Buffer &b, std::size_t i) {
    if (!b.cleared[i]) {
      b.cleared[i] = true;
      --b.uncleared;
    }
  }
  void Restore(GuestAddress cell);
  // The return address a redirected cell held, null if it is not redirected.
  std::uint32_t *RedirectedFrom(GuestAddress cell);
  void Unredirect(GuestAddress cell);
  // The smallest range holding every buffer followed now.
  void Span();
  void SetSpan(Range span);

  Machine &machine_;
  Violations &violations_;
  Disassembler &disassembler_;
  Range image_;
  std::vector<Buffer> buffers_;
  // Buffers no longer followed, kept with their storage: a dispatch
  // publishes the same few buffers as the one before, so Watch reuses them
  // instead of allocating at every SetPtr.
  std::vector<Buffer> spare_;
  Range spanned_; // empty while nothing is followed
  StackStores *report_to_ = nullptr;
  std::vector<std::uint8_t> look_;
  std::vector<std::uint8_t> scanned_;  // the stack above a buffer, as Watch read it
  std::vector<GuestAddress> released_; // Returned's cells of the buffers it let go
  // Cell -> the address it held; a handful at most, so a flat list.
  std::vector<std::pair<GuestAddress, std::uint32_t>> redirected_;
  // Whether a CALL ends at an image address: the image never changes.
  std::unordered_map<std::uint32_t, bool> after_call_;
};

} // namespace emu
