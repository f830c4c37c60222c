// The dynamic PCD tokens of the platform the module is built for: number,
// kind and the largest value a write may carry. The PCD model, the scenario
// reader and the fuzzer's oracle all read this one table.
#pragma once

#include <cstdint>
#include <vector>

namespace pei {

enum class TokenKind { Uint8, Boolean, Pointer };

struct TokenSpec {
  std::uint32_t number;
  TokenKind kind;
  std::uint32_t max_size; // bytes; 1 for 8-bit and boolean tokens
};

// In token order.
const std::vector<TokenSpec> &PlatformTokenTable();

// The token's entry, or nullptr where the platform has no such token.
const TokenSpec *FindPlatformToken(std::uint64_t number);

} // namespace pei
