// Scenario files, read and written: a JSON object whose every key is
// optional and keeps the default scenario's value when absent. Anything
// doubtful is refused with a one-line message naming the key or the
// position, never guessed at: a misspelt key must not quietly run the
// default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Scenario.h"

namespace pei {

// The names a scenario file gives these, both ways. The reader finds every
// value by counting from 0, so these enumerations stay contiguous from 0.
NLOHMANN_JSON_SERIALIZE_ENUM(InstallTime,
                             {{InstallTime::Before, "before"}, {InstallTime::After, "after"}})
NLOHMANN_JSON_SERIALIZE_ENUM(NullablePpi, {{NullablePpi::Variable, "variable"},
                                           {NullablePpi::Pcd, "pcd"},
                                           {NullablePpi::Register, "register"},
                                           {NullablePpi::HashSource, "hash_source"}})

} // namespace pei

namespace scenario {

// The host target allocates the pool for real; a scenario has no use for more.
inline constexpr std::uint64_t kMaxPoolBytes = 1u << 20;
inline constexpr std::size_t kMaxFileBytes = 16u << 20;
// A scenario nests three levels deep; anything far deeper is not one.
inline constexpr unsigned kMaxDepth = 8;

struct ParsedScenario {
  std::optional<pei::Scenario> scenario; // set exactly when error is empty
  std::string error;
};

// `text` on top of DefaultScenario(). The error names the key path
// ("variables[1].guid") or the line and column of a syntax error.
ParsedScenario ParseScenario(std::string_view text);
// `text` on top of `base`: inside `register` and `hash_source` too, an
// absent member keeps the base's value.
ParsedScenario ParseScenarioOver(std::string_view text, pei::Scenario base);
// The same for a file; the error starts with the path. Only a regular file
// is read; "-" is standard input, read to its end.
ParsedScenario LoadScenarioFile(const std::string &path);

// The scenario file that reads back as `scenario`: every key, written out.
std::string ScenarioToJson(const pei::Scenario &scenario);

// The top-level keys whose values differ between the two, in file order: what
// a target that cannot express some keys checks before it accepts a scenario.
std::vector<std::string_view> KeysDifferingFrom(const pei::Scenario &scenario,
                                                const pei::Scenario &base);
std::vector<std::string_view> KeysDifferingFromDefault(const pei::Scenario &scenario);

} // namespace scenario
