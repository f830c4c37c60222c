// The platform's register-read service: one register value the scenario
// sets, and a record of every read the module asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "AddressSpace.h"

namespace pei {

class RegisterService {
public:
  static constexpr std::uint32_t kIndex = 0x42;
  // What an index the platform does not decode reads as.
  static constexpr std::uint32_t kUndecoded = 0xFFFFFFFF;

  struct Read {
    Address services;
    std::uint32_t index;
  };

  explicit RegisterService(std::uint32_t value = 0) : value_(value) {}
  std::uint32_t ReadRegister(Address services, std::uint32_t index) {
    reads_.push_back({services, index});
    return index == kIndex ? value_ : kUndecoded;
  }
  const std::vector<Read> &reads() const { return reads_; }

private:
  std::uint32_t value_;
  std::vector<Read> reads_;
};

} // namespace pei
