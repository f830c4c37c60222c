// What the slices of one figure say: the figure is their median, and how
// far its slowest and fastest slice lie apart tells how far to trust it.
#pragma once

#include <optional>
#include <vector>

namespace bench {

struct Spread {
  double min = 0, median = 0, max = 0;

  // The fastest slice over the slowest, less one: 0.1 when they are 10 %
  // apart.
  double Width() const { return max / min - 1; }
};

// Slices spread wider than this make a figure that two runs need not agree
// on: the bench warns.
inline constexpr double kNoisyWidth = 0.10;

// Nothing when there is no slice, or a slice is not a positive rate.
std::optional<Spread> SpreadOf(std::vector<double> slices);

} // namespace bench
