#include "Pool.h"

namespace pei {

EFI_STATUS Pool::Allocate(AddressSpace &memory, std::uint64_t size, Address buffer_out) {
  if (buffer_out == 0)
    return EFI_INVALID_PARAMETER;
  // PeiAllocatePool refuses a request no pool HOB can hold before it
  // touches the pointer, but stores NULL when the HOB cannot be created
  // (PeiCreateHob: no memory left).
  if (size > kMaxAllocation)
    return EFI_OUT_OF_RESOURCES;
  const std::uint64_t start = (next_ + 7) & ~std::uint64_t{7};
  if (start > capacity_ || size > capacity_ - start) {
    return memory.WritePointer(buffer_out, 0) ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
  }
  if (!memory.WritePointer(buffer_out, base_ + start))
    return EFI_INVALID_PARAMETER;
  next_ = start + size;
  used_ += size;
  return EFI_SUCCESS;
}

} // namespace pei
