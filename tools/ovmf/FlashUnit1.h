// The second pflash unit: 4 MiB that QEMU maps at 0xFF800000, holding the
// flag word and the field at the addresses the module reads, followed by
// the variable store where OVMF expects it (0xFFC00000). With the 0x37C000
// bytes of code in unit 0 that is exactly the 8 MiB QEMU allows.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ovmf {

inline constexpr std::uint32_t kUnit1Base = 0xFF800000;
inline constexpr std::size_t kUnit1PaddingBytes = 4u << 20;
inline constexpr std::size_t kVarsBytes = 0x84000;
inline constexpr std::size_t kCodeBytes = 0x37C000;

// `vars`: the variable store, exactly kVarsBytes.
std::vector<std::uint8_t> Unit1Image(std::uint16_t flag_word,
                                     std::span<const std::uint8_t, 10> fixed_field,
                                     std::span<const std::uint8_t> vars);

} // namespace ovmf
