// One shard of a campaign: the cases whose index leaves remainder `index`
// when divided by `count`. Cases depend only on the seed and their index, so
// shards 1..N of a campaign, run anywhere, together run each of its cases
// exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct Shard {
  std::uint64_t index = 0; // from 0; the command line numbers shards from 1
  std::uint64_t count = 1;

  // How many of the cases 0 .. iterations-1 fall to this shard.
  std::uint64_t Cases(std::uint64_t iterations) const {
    return iterations > index ? (iterations - index - 1) / count + 1 : 0;
  }
  // The campaign index of this shard's n-th case (n < Cases).
  std::uint64_t CaseIndex(std::uint64_t n) const { return index + n * count; }
};

// "K/N" with 1 <= K <= N, both decimal: shard K of N. Nothing, with `error`
// saying what is wrong, for anything else.
std::optional<Shard> ParseShard(std::string_view text, std::string &error);

} // namespace fuzz
