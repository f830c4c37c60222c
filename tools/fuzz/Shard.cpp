/*
 * Parses the K/N shard argument, turning K from counting from 1 to counting from 0. A missing
 * slash and a malformed number share one error; the range checks follow.
 */
#include "Shard.h"

#include <charconv>

namespace fuzz {

namespace {

// Decimal digits only: no sign, no spaces, no base prefix.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  // The text is all digits here, so what can still fail is overflow, as with 18446744073709551616
  // (2^64).
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

std::optional<Shard> ParseShard(std::string_view text, std::string &error) {
  const std::size_t slash = text.find('/');
  const std::optional<std::uint64_t> k =
      slash == std::string_view::npos ? std::nullopt : Number(text.substr(0, slash));
  const std::optional<std::uint64_t> n =
      slash == std::string_view::npos ? std::nullopt : Number(text.substr(slash + 1));
  if (!k || !n) {
    error = "expected K/N, two whole numbers: shard K of N, counted from 1";
    return std::nullopt;
  }
  if (*n == 0) {
    error = "N must be at least 1";
    return std::nullopt;
  }
  if (*k == 0 || *k > *n) {
    error = "K must be from 1 to N (shards are counted from 1)";
    return std::nullopt;
  }
  // "3/4" becomes index 2, count 4: cases 2, 6, 10 and so on.
  return Shard{*k - 1, *n};
}

} // namespace fuzz
