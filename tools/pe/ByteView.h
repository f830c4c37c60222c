// Little-endian reads from an untrusted byte buffer. Offsets and lengths are
// 64-bit so that adding two 32-bit header fields can never wrap, and every
// read is checked against the buffer before a byte is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "LittleEndian.h"

namespace pe {

class ByteView {
public:
  explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }

  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  std::optional<std::span<const std::uint8_t>> Bytes(std::uint64_t offset,
                                                     std::uint64_t length) const {
    if (!Contains(offset, length))
      return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

  std::optional<std::uint16_t> U16(std::uint64_t offset) const {
    auto b = Bytes(offset, 2);
    if (!b)
      return std::nullopt;
    return static_cast<std::uint16_t>(le::Read(*b));
  }

  std::optional<std::uint32_t> U32(std::uint64_t offset) const {
    auto b = Bytes(offset, 4);
    if (!b)
      return std::nullopt;
    return static_cast<std::uint32_t>(le::Read(*b));
  }

private:
  std::span<const std::uint8_t> bytes_;
};

} // namespace pe
