// A variable store behind the read-only variable service, with the
// GetVariable semantics of a PI variable module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AddressSpace.h"
#include "PiPei.h"

namespace pei {

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid;
  std::vector<std::uint8_t> data;
  // Forced result: a warning still delivers the data, an error delivers
  // nothing.
  std::optional<EFI_STATUS> status;
  std::uint32_t attributes = 0x7; // non-volatile, boot service, runtime
};

class VariableStore {
public:
  static constexpr std::size_t kMaxNameChars = 1024;

  void Add(StoredVariable variable) { variables_.push_back(std::move(variable)); }
  const std::vector<StoredVariable> &variables() const { return variables_; }

  EFI_STATUS GetVariable(AddressSpace &memory, Address name, Address guid, Address attributes,
                         Address size_ptr, Address data);

private:
  std::vector<StoredVariable> variables_;
};

} // namespace pei
