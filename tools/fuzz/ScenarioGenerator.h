// Scenarios for the fuzzer: values picked around the edges the module's
// sequence turns on (buffer sizes and byte offsets, flag bits, pool size,
// failing services), the rest at random.
#pragma once

#include <cstdint>

#include "Entropy.h"
#include "Scenario.h"

namespace fuzz {

// Decodes a scenario from whatever `entropy` yields. Every sequence of
// choices gives a scenario that the model accepts.
pei::Scenario GenerateScenario(Entropy &entropy);

// The cases of one campaign: case `index` is the same scenario for a seed
// on every machine and whatever the number of workers.
class ScenarioGenerator {
public:
  explicit ScenarioGenerator(std::uint64_t seed) : seed_(seed) {}
  pei::Scenario Case(std::uint64_t index) const;
  std::uint64_t seed() const { return seed_; }

private:
  std::uint64_t seed_;
};

} // namespace fuzz
