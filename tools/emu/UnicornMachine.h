// The Machine on Unicorn. Every hook is installed when the engine is made:
// hooks added later miss code already translated, and a deleted hook leaves
// its instrumentation behind.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "Disassembler.h"
#include "HostPages.h"
#include "Machine.h"

namespace emu {

class UnicornMachine final : public Machine {
public:
  // Nothing, with `error` set, when the engine cannot be made.
  static std::unique_ptr<UnicornMachine> Create(const MachineConfig &config, Observer &observer,
                                                std::string &error);
  ~UnicornMachine() override = default;

  Capabilities capabilities() const override;
  bool Map(Range range, unsigned permissions) override;
  bool Read(GuestAddress address, std::span<std::uint8_t> out) override;
  bool Write(GuestAddress address, std::span<const std::uint8_t> bytes) override;
  bool Fill(GuestAddress address, std::uint64_t size, std::uint8_t value) override;
  std::optional<std::size_t> Mismatch(GuestAddress address,
                                      std::span<const std::uint8_t> expected) override;
  bool Allows(Range range, unsigned permissions) const override;
  Registers GetRegisters() override;
  void SetRegisters(const Registers &registers) override;
  void LoadIdt(std::uint32_t base, std::uint16_t limit) override;
  Stop Run(std::uint64_t instruction_bound) override;
  void ServeTrapsInPlace(TrapServer *server) override { server_ = server; }
  std::optional<std::uint64_t> CountedInstructions() const override { return counted_; }
  void ResetCount() override { counted_ = 0; }

private:
  UnicornMachine(const MachineConfig &config, Observer &observer)
      : config_(config), observer_(observer) {}
  bool InstallHooks(std::string &error);
  void StopWith(Stop stop);
  [[gnu::noinline]] void StopAtBound();
  void SetRegisters(const Registers &registers, bool with_eip_and_eflags);
  Registers ReadRegisters(std::size_t count);
  // EAX and ESP where they differ between the two; with `general`, the
  // other general registers of `after` as well, whatever `before` holds.
  void SetChangedRegisters(const Registers &before, const Registers &after, bool general);

  static void OnBlock(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *self);
  static void OnCode(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *self);
  static void OnOut(uc_engine *uc, std::uint32_t port, int size, std::uint32_t value, void *self);
  static void OnInterrupt(uc_engine *uc, std::uint32_t number, void *self);
  static bool OnInvalidInstruction(uc_engine *uc, void *self);
  static bool OnInvalidAccess(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void *self);
  static void OnWatchedRead(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size,
                            std::int64_t value, void *self);

  struct Closer {
    void operator()(uc_engine *uc) const { uc_close(uc); }
  };
  std::unique_ptr<uc_engine, Closer> uc_;
  MachineConfig config_;
  Observer &observer_;
  Disassembler disassembler_;
  std::unordered_map<std::uint64_t, BlockShape> shapes_; // by address and size
  // What OnBlock needs of a shape, copied beside its key: following a
  // pointer into the map's nodes missed the cache at most blocks. Two to a
  // cache line.
  struct alignas(32) RecentShape {
    std::uint64_t key = 0;
    const BlockShape::Store *stores = nullptr;
    std::uint32_t store_count = 0;
    std::uint32_t last_offset = 0; // of the last instruction, from the block's start
    std::uint32_t instructions = 0;
    bool repeated_string_first = false;
    bool valid = false;
  };
  static_assert(sizeof(RecentShape) == 32);
  std::array<RecentShape, 1024> recent_{}; // small enough to stay in cache
  static_assert(1024 == 1 << (64 - 54), "OnBlock indexes it by the top 10 bits of a hash");
  [[gnu::noinline]] void LoadShape(uc_engine *uc, std::uint64_t address, std::uint32_t size,
                                   RecentShape &recent);
  // What the I/O callbacks read at every access, on one cache line.
  struct alignas(64) Region {
    UnicornMachine *machine;
    Range range;
    unsigned permissions;
    HostPages pages;
    bool watched = false;       // some of it: each store is checked against the ranges
    bool watched_whole = false; // all of it: no store needs checking
    // MachineConfig's, where watched: the callback does not go to the
    // config for them.
    StackStores *stack_stores = nullptr;
    PoolStores *pool_stores = nullptr;
  };
  // Regions backed by I/O callbacks instead of RAM. In this engine every
  // store to RAM runs its check for translated code on the page (tens of
  // nanoseconds, with or without hooks), and any memory hook makes every
  // load of code translated while it exists a slow one; an I/O store costs
  // about half as much, and sees every store with no hook at all.
  static std::uint64_t OnIoRead(uc_engine *uc, std::uint64_t offset, unsigned size, void *region);
  static void OnIoWrite(uc_engine *uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                        void *region);
  Region *Find(GuestAddress address);
  // Calls `copy(region bytes, offset in the span)` for each piece of the
  // range; false when any byte is unmapped.
  template <typename Copy> bool EachPiece(GuestAddress address, std::size_t size, Copy copy);
  template <typename Put> bool Store(GuestAddress address, std::size_t size, Put put);
  std::deque<Region> regions_;           // stable: the I/O callbacks hold them
  std::array<Region *, 2> last_found_{}; // the latest first

  // The block running now, the stores it makes by its shape, and the sizes
  // of those that arrived so far (up to as many as the shape has: no later
  // one is named). A store is named only when it is reported: StoreName.
  GuestAddress block_address_ = 0;
  const BlockShape::Store *block_stores_ = nullptr;
  std::size_t block_store_count_ = 0;
  std::vector<std::uint8_t> arrived_sizes_; // as long as the most stores of a shape
  std::size_t arrived_ = 0;
  std::size_t matched_ = 0; // the first `matched_` arrived as the shape has them
  std::optional<GuestAddress> StoreName(std::size_t index);
  // The store path past the stack; a store to the observer.
  template <unsigned kSize>
  static void SizedIoWrite(Region &r, std::uint64_t offset, std::uint64_t value);
  // Any store: at the region's end, or of another width.
  [[gnu::noinline]] static void IoWrite(Region &r, std::uint64_t offset, unsigned size,
                                        std::uint64_t value);
  [[gnu::noinline]] void OtherWatchedWrite(const Region &r, GuestAddress address, unsigned size,
                                           std::uint64_t value, std::size_t index);
  [[gnu::noinline]] void Report(GuestAddress address, unsigned size, std::uint64_t value,
                                std::size_t index, bool followed);
  GuestStore store_;      // the one being reported
  bool watching_ = false; // any range watched: stores are named

  // State of the current Run.
  TrapServer *server_ = nullptr;
  std::optional<Stop> stop_;
  std::uint64_t executed_ = 0;
  std::uint64_t bound_ = 0;
  std::uint64_t previous_last_ = ~std::uint64_t{0};
  std::uint64_t counted_ = 0;
};

} // namespace emu
