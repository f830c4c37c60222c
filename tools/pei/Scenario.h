// One platform the module is dispatched on: what is installed, what the
// store and the flash hold, and how services misbehave.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PiPei.h"
#include "Services.h"

namespace pei {

// Byte for byte, so that scenarios compare member by member.
inline bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct ScenarioVariable {
  std::string name; // UTF-8 here, UTF-16 in the store
  EFI_GUID guid;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> status;

  bool operator==(const ScenarioVariable &) const = default;
};

enum class InstallTime { Before, After };

struct HashSourceSetup {
  std::vector<std::uint8_t> interface; // at least 53 bytes
  InstallTime install = InstallTime::Before;
  // Further instances, installed in the same list right after the first.
  std::vector<std::vector<std::uint8_t>> extra_instances;

  bool operator==(const HashSourceSetup &) const = default;
};

// Platform PPIs that a scenario can install with a NULL interface.
enum class NullablePpi { Variable, Pcd, Register, HashSource };

struct Scenario {
  std::vector<ScenarioVariable> variables;
  bool variable_service = true;
  bool pcd_service = true;
  std::map<std::uint32_t, std::uint32_t> pcd_fail;
  // A failing SetPtr on the token leaves this in the caller's size.
  std::map<std::uint32_t, std::uint64_t> pcd_size_out;
  std::uint16_t flag_word = 0;
  std::array<std::uint8_t, 10> fixed_field{};
  std::optional<std::uint32_t> register_value;
  std::optional<HashSourceSetup> hash_source;
  std::uint64_t pool_bytes = 4096;
  std::set<NullablePpi> null_interfaces;
  // Forced result of every call of a service the services table lets a
  // scenario force.
  ForcedStatuses service_status;

  // Every member compared: a key added to the struct is compared with no
  // further code.
  bool operator==(const Scenario &) const = default;
};

std::u16string ToUtf16(const std::string &utf8);

// The keys of `s` that make a service answer what the real core and drivers
// never answer (every use of `service_status`, `pcd_fail` and
// `pcd_size_out`, a variable's warning `status`), as paths into the file:
// "service_status.GetVariable", "variables[0].status", "pcd_fail.16".
std::vector<std::string> UnrealKeys(const Scenario &s);

} // namespace pei
