// Two builds' bench figures side by side: each rate's change, and whether
// it is beyond the spread, that is larger than either build's slices are
// apart (a change no wider than the noise of one run is no finding).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BenchFigures.h"

namespace bench {

struct FigureDifference {
  std::string key;
  double mine = 0, other = 0;
  double change = 0; // (mine - other) / other
  // The wider of the two builds' slowest-to-fastest slices, over `other`;
  // 0 for an exact count, where any change is one.
  double spread = 0;
  bool beyond_spread = false;
};

// Why `figures` is not a bench's object: not an object, a known key that is
// neither a number nor null, or not one figure; nothing when it may be one.
std::optional<std::string> NotBenchFigures(const Json &figures);

// Every rate (by each clock) and exact count that both objects report.
// Nothing, with `error` naming the key, where `other` is not a bench's
// object (NotBenchFigures) or has not one figure in common with `mine`.
std::optional<std::vector<FigureDifference>> Compare(const Json &mine, const Json &other,
                                                     std::string &error);

// {key: {this, baseline, change, spread, beyond_spread}} in the order of the
// figures, and "beyond_spread": the keys whose change is beyond the spread.
Json ComparisonJson(const std::vector<FigureDifference> &differences);

} // namespace bench
