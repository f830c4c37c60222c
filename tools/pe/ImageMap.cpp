/*
 * Turns RVA ranges into file bytes: SectionOf picks the section, FileOffset narrows it to the part
 * stored in the file, and Bytes and U32 read through that result, so they refuse what it refuses.
 */
#include "ImageMap.h"

#include <algorithm>

namespace pe {

const SectionHeader *ImageMap::SectionOf(std::uint64_t rva, std::uint64_t length) const {
  for (const SectionHeader &s : headers_.sections) {
    const std::uint64_t start = s.rva;
    const std::uint64_t end = start + s.virtual_size;
    // Testing rva against end first keeps end - rva from wrapping, and no sum with length can
    // overflow.
    if (rva >= start && rva <= end && length <= end - rva)
      return &s;
  }
  return nullptr;
}

std::optional<std::uint64_t> ImageMap::FileOffset(std::uint64_t rva, std::uint64_t length) const {
  const SectionHeader *s = SectionOf(rva, length);
  if (s == nullptr)
    return std::nullopt;
  const std::uint64_t into = rva - s->rva;
  const std::uint64_t backed = std::min(s->virtual_size, s->raw_size);
  const auto start = headers_.FileOffset(*s);
  // With 0x200 bytes backed, a 4-byte range at 0x1FE is refused, as only 2 bytes remain.
  if (!start || into > backed || length > backed - into || !view_.Contains(*start + into, length))
    return std::nullopt;
  return *start + into;
}

std::optional<std::span<const std::uint8_t>> ImageMap::Bytes(std::uint64_t rva,
                                                             std::uint64_t length) const {
  const auto at = FileOffset(rva, length);
  if (!at)
    return std::nullopt;
  return view_.Bytes(*at, length);
}

std::optional<std::uint32_t> ImageMap::U32(std::uint64_t rva) const {
  auto bytes = Bytes(rva, 4);
  if (!bytes)
    return std::nullopt;
  return ByteView(*bytes).U32(0);
}

} // namespace pe
