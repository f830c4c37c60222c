// Little-endian integers in byte buffers: the one reader and writer for
// guest memory, image files and generated guest code. Sizes are the
// caller's to check; these only assemble and spread the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace le {

// The first (at most 8) bytes of `bytes`, least significant first.
constexpr std::uint64_t Read(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
    value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

constexpr std::uint16_t Read16(std::span<const std::uint8_t, 2> bytes) {
  return static_cast<std::uint16_t>(Read(bytes));
}

constexpr std::uint32_t Read32(std::span<const std::uint8_t, 4> bytes) {
  return static_cast<std::uint32_t>(Read(bytes));
}

// `value` over all of `out` (at most 8 bytes), least significant first.
constexpr void Write(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = 0; i < out.size() && i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::size_t N> constexpr std::array<std::uint8_t, N> Bytes(std::uint64_t value) {
  static_assert(N <= 8);
  std::array<std::uint8_t, N> out{};
  Write(out, value);
  return out;
}

// `size` bytes of `value` added at the end of `out`.
inline void Append(std::vector<std::uint8_t> &out, std::uint64_t value, std::size_t size) {
  out.resize(out.size() + size);
  Write(std::span(out).last(size), value);
}

} // namespace le
