// Recognising REP-prefixed string instructions, which engines see once per
// iteration when they step but count once when they translate.
#pragma once

#include <cstdint>
#include <span>

namespace emu {

// Whether the instruction starting at `bytes` is INS, OUTS, MOVS, CMPS,
// STOS, LODS or SCAS under a REP/REPNE prefix.
bool IsRepeatedString(std::span<const std::uint8_t> bytes);

} // namespace emu
