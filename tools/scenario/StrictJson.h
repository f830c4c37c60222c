// JSON text that is safe to walk: well formed, nested no deeper than asked,
// and without a key given twice in one object (a parser would silently keep
// one of them).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace scenario {

// The document, or nullopt with `error` naming the line and column of a
// syntax error, or the key path where nesting or duplication was found.
std::optional<nlohmann::json> ParseStrictJson(std::string_view text, unsigned max_depth,
                                              std::string &error);

} // namespace scenario
