/*
 * Keeps the token table and a linear search over it by number. The table is built on the first
 * call and lives until the program ends, so the references and pointers handed out stay valid.
 */
#include "PlatformTokens.h"

#include <algorithm>

namespace pei {

const std::vector<TokenSpec> &PlatformTokenTable() {
  static const std::vector<TokenSpec> table = {
      {5, TokenKind::Boolean, 1},   {12, TokenKind::Boolean, 1}, {14, TokenKind::Boolean, 1},
      {16, TokenKind::Pointer, 10}, {17, TokenKind::Boolean, 1}, {19, TokenKind::Uint8, 1},
      {20, TokenKind::Uint8, 1},    {21, TokenKind::Uint8, 1},   {22, TokenKind::Uint8, 1},
      {23, TokenKind::Uint8, 1},    {24, TokenKind::Uint8, 1},   {25, TokenKind::Boolean, 1},
      {26, TokenKind::Pointer, 32}, {27, TokenKind::Boolean, 1},
  };
  return table;
}

const TokenSpec *FindPlatformToken(std::uint64_t number) {
  const std::vector<TokenSpec> &table = PlatformTokenTable();
  // Compared as 64-bit values without narrowing, so 0x100000005 is not taken for token 5.
  auto it = std::find_if(table.begin(), table.end(),
                         [number](const TokenSpec &spec) { return spec.number == number; });
  return it == table.end() ? nullptr : &*it;
}

} // namespace pei
