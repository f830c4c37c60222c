// The memory a service call of the module pointed at, as the harness logged
// it: the bytes it logged at their guest addresses, every other byte
// unreadable. The model's call decoder reads it as it reads guest memory on
// the emulated target, so a trace under the real core is decoded by the same
// code.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "AddressSpace.h"

namespace ovmf {

class LoggedMemory final : public pei::AddressSpace {
public:
  void Add(pei::Address address, std::vector<std::uint8_t> bytes);
  void Clear() { blocks_.clear(); }
  bool empty() const { return blocks_.empty(); }

  unsigned PointerSize() const override { return 4; } // the harness is IA-32
  // A later block wins where two overlap: it was logged later.
  bool Read(pei::Address address, std::span<std::uint8_t> out) override;
  bool Write(pei::Address, std::span<const std::uint8_t>) override { return false; }

private:
  std::vector<std::pair<pei::Address, std::vector<std::uint8_t>>> blocks_;
};

} // namespace ovmf
