// Writes a file so that a reader sees the old file or the whole new one,
// never a part: the bytes go to a file beside the target, are flushed, and
// the file is renamed over the target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fv {

// The error, if any; on an error the target is untouched.
std::optional<std::string> WriteFileAtomically(const std::string &path,
                                               std::span<const std::uint8_t> bytes);

} // namespace fv
