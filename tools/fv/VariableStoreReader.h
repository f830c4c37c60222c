// The variable store of a non-volatile data volume, read without trusting a
// byte: the store header and every record, plain or authenticated, with what
// is wrong as findings under stable check names:
//   var-store-header, var-store-size, var-header, var-size, var-name,
//   var-state, var-duplicate, var-free-space.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Finding.h"
#include "PiPei.h"

namespace fv {

struct Variable {
  std::uint64_t offset = 0; // of its header, from the store's start
  std::uint8_t state = 0;
  std::uint32_t attributes = 0;
  std::uint32_t name_size = 0; // bytes, the NUL included, as stored
  std::uint32_t data_size = 0;
  EFI_GUID guid{};
  std::string name;                   // UTF-8; empty when it could not be read
  std::span<const std::uint8_t> data; // empty when it does not lie in the store
  // Authenticated records only.
  std::uint64_t monotonic_count = 0;
  std::span<const std::uint8_t> timestamp; // EFI_TIME
  std::uint32_t pubkey_index = 0;

  bool Live() const; // added (or added and being deleted): what a read returns
};

struct VariableStore {
  std::uint64_t offset = 0; // from the volume's start
  EFI_GUID signature{};
  bool authenticated = false;
  std::uint32_t size = 0; // header included
  std::uint8_t format = 0;
  std::uint8_t state = 0;
  std::vector<Variable> variables;
  std::uint64_t free_offset = 0; // from the store's start: erased from here on
};

// The store at `at` of a volume's bytes; nothing when its header cannot be
// read (a finding says why). `where` prefixes the findings' messages.
std::optional<VariableStore> ReadVariableStore(std::span<const std::uint8_t> volume,
                                               std::uint64_t at, const std::string &where,
                                               pe::FindingList &findings);

// "added", "deleted", "header valid only", ...; "unknown" for what no
// sequence of writes leaves.
std::string VariableStateName(std::uint8_t state);
// "NV BS RT" and the like, unknown bits in hex.
std::string VariableAttributesText(std::uint32_t attributes);

} // namespace fv
