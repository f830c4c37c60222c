// The PEI pool: carved upward from a base, 8-byte aligned, never freed.
// Exhausted, it answers EFI_OUT_OF_RESOURCES with the pointer set to NULL.
#pragma once

#include <cstdint>

#include "AddressSpace.h"
#include "PiPei.h"

namespace pei {

class Pool {
public:
  // The real PEI core keeps each allocation in a HOB whose 16-bit length
  // also holds the HOB's 8-byte header, rounded up to 8: nothing larger than
  // this is handed out, however much memory is left.
  static constexpr std::uint64_t kMaxAllocation = 0xFFF0;

  explicit Pool(std::uint64_t capacity) : capacity_(capacity) {}

  void set_base(Address base) { base_ = base; }
  Address base() const { return base_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_; }       // bytes handed out
  std::uint64_t high_water() const { return next_; } // including alignment

  EFI_STATUS Allocate(AddressSpace &memory, std::uint64_t size, Address buffer_out);
  // Whether [address, address + size) lies in what has been handed out.
  bool Contains(Address address, std::uint64_t size) const {
    return address >= base_ && size <= next_ && address - base_ <= next_ - size;
  }

private:
  Address base_ = 0;
  std::uint64_t capacity_;
  std::uint64_t next_ = 0;
  std::uint64_t used_ = 0;
};

} // namespace pei
