/*
 * Turns raw randomness into numbers and byte fills. The PRNG source never runs dry, while the byte
 * source shrinks with each call and answers zeros once it is empty.
 */
#include "Entropy.h"

#include <algorithm>

namespace fuzz {

void PrngEntropy::Fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t word = engine_();
    // Low byte first, whatever the host's byte order; a 10-byte span drops six bytes of its second
    // word.
    for (std::size_t k = i; k < std::min(out.size(), i + 8); ++k, word >>= 8) {
      out[k] = static_cast<std::uint8_t>(word);
    }
  }
}

std::uint64_t ByteEntropy::Below(std::uint64_t n) {
  if (n < 2)
    return 0;
  std::uint64_t value = 0;
  // n = 300 gives range 299, then 1, then 0, so two bytes are taken: 01 02 makes 258.
  for (std::uint64_t range = n - 1; range != 0 && !bytes_.empty(); range >>= 8) {
    value = value << 8 | bytes_.front();
    bytes_ = bytes_.subspan(1);
  }
  return value % n;
}

void ByteEntropy::Fill(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
  bytes_ = bytes_.subspan(n);
}

// SplitMix64's finaliser: neighbouring indices give unrelated seeds.
static std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t CaseSeed(std::uint64_t campaign_seed, std::uint64_t index) {
  return Mix(Mix(campaign_seed) ^ index);
}

} // namespace fuzz
