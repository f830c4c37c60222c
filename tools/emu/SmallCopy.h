// Copies of what one guest store covers, at most 8 bytes. Each width a store
// has is copied as one fixed-size access: a copy of a size known only at run
// time goes through memcpy's own dispatch, on every store of a dispatch.
#pragma once

#include <cstdint>
#include <cstring>

namespace emu {

inline void CopySmall(std::uint8_t *to, const void *from, unsigned size) {
  switch (size) {
  case 1:
    std::memcpy(to, from, 1);
    return;
  case 2:
    std::memcpy(to, from, 2);
    return;
  case 4:
    std::memcpy(to, from, 4);
    return;
  case 8:
    std::memcpy(to, from, 8);
    return;
  default:
    std::memcpy(to, from, size);
  }
}

} // namespace emu
