// Where the generator's choices come from: a seeded PRNG for campaigns, or
// the bytes libFuzzer mutates, so that one decoder serves both and a
// mutation of the bytes is a small change of the scenario.
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace fuzz {

class Entropy {
public:
  virtual ~Entropy() = default;

  // 0 .. n-1; 0 when n is 0 or 1. Plain modulo on purpose: the standard
  // library's distributions differ between implementations, and campaigns
  // must replay the same cases everywhere.
  virtual std::uint64_t Below(std::uint64_t n) = 0;
  virtual void Fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t Between(std::uint64_t low, std::uint64_t high) { // inclusive
    return low + Below(high - low + 1);
  }
  // An exhausted byte source answers 0 everywhere, which reads as "no":
  // the rare branches stay off for short fuzzer inputs.
  bool Percent(unsigned percent) { return Below(100) >= 100 - percent; }
  template <typename T, std::size_t N> const T &Pick(const T (&options)[N]) {
    return options[Below(N)];
  }
};

class PrngEntropy final : public Entropy {
public:
  explicit PrngEntropy(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Below(std::uint64_t n) override { return n < 2 ? 0 : engine_() % n; }
  void Fill(std::span<std::uint8_t> out) override;

private:
  std::mt19937_64 engine_; // its output sequence is fixed by the standard
};

class ByteEntropy final : public Entropy {
public:
  explicit ByteEntropy(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Takes as few bytes as n needs, so each choice maps onto its own bytes.
  std::uint64_t Below(std::uint64_t n) override;
  void Fill(std::span<std::uint8_t> out) override;

private:
  std::span<const std::uint8_t> bytes_;
};

// The seed of case `index` of a campaign: cases are independent of each
// other, so any worker can run any case and get the same scenario.
std::uint64_t CaseSeed(std::uint64_t campaign_seed, std::uint64_t index);

} // namespace fuzz
