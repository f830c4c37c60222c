/*
 * Reduces a figure's slices to lowest, median and highest, refusing the whole set when one rate is
 * unusable.
 */
#include "Spread.h"

#include <algorithm>
#include <cmath>

namespace bench {

std::optional<Spread> SpreadOf(std::vector<double> slices) {
  // Written as !(s > 0) so that NaN is refused too.
  if (slices.empty() ||
      std::any_of(slices.begin(), slices.end(), [](double s) { return !(s > 0) || std::isinf(s); }))
    return std::nullopt;
  std::sort(slices.begin(), slices.end());
  const std::size_t n = slices.size();
  // An even count averages the middle two: 1, 2, 4, 8 gives 3.
  const double median = n % 2 == 1 ? slices[n / 2] : (slices[n / 2 - 1] + slices[n / 2]) / 2;
  return Spread{slices.front(), median, slices.back()};
}

} // namespace bench
