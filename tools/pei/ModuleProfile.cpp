/*
 * Looks up the header's constant tables by linear search, and spells a variable's name in UTF-8.
 */
#include "ModuleProfile.h"

#include <fmt/format.h>

#include "Utf16.h"

namespace pei::profile {

std::optional<std::string> FlashLocationName(std::uint64_t address) {
  for (const FlashLocation &l : kFlashLocations) {
    // The end is exclusive and computed in 64 bits, so a location ending at 4 GiB does not wrap to
    // zero.
    if (address < l.address || address >= l.end())
      continue;
    const std::uint64_t offset = address - l.address;
    return offset == 0 ? std::string(l.name) : fmt::format("{}+{}", l.name, offset);
  }
  return std::nullopt;
}

// The result points into a constant table: callers never free it.
const PublishedBuffer *FindPublishedBuffer(std::uint64_t token) {
  for (const PublishedBuffer &b : kPublishedBuffers) {
    if (b.token == token)
      return &b;
  }
  return nullptr;
}

std::string NameUtf8(const VariableRead &variable) {
  return utf16::ToUtf8(variable.name).utf8;
}

} // namespace pei::profile
