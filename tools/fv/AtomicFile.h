// Writes a file so that a reader sees the old file or the whole new one,
// never a part: the bytes go to a file beside the target, are flushed, and
// the file is renamed over the target. Only a regular file is ever
// replaced (a device, FIFO, folder or symbolic link at the path is refused),
// an existing file keeps its permissions, and an interrupt, a termination
// or a hang-up while the bytes are written removes the file beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fv {

// Why the path may not be written (it exists and is not a regular file, or
// cannot be looked at), if so; a path that does not exist yet is fine.
std::optional<std::string> CheckReplaceable(const std::string &path);

// The error, if any; on an error the target is untouched.
std::optional<std::string> WriteFileAtomically(const std::string &path,
                                               std::span<const std::uint8_t> bytes);

} // namespace fv
