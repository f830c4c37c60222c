// The bench's figures and comparisons as a person reads them: rates as a
// table of median, slowest and fastest slice, the rest one to a line.
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "Bench.h"
#include "Spread.h"

namespace secpei {

namespace {

using bench::Json;

std::string Number(const Json &value) {
  if (!value.is_number_float())
    return value.dump();
  const double v = value.get<double>();
  return std::abs(v) >= 100 ? fmt::format("{:.0f}", v) : fmt::format("{:.3f}", v);
}

} // namespace

// From each rate's own slowest and fastest slice, so a baseline's file
// read back is judged as this run is.
void WarnNoisy(const Json &figures, const std::string &whose) {
  // Looks a key up without assuming it is there: a file read back may lack it or hold null, and
  // such a figure is skipped rather than judged.
  auto number = [&](const std::string &key) -> std::optional<double> {
    auto it = figures.find(key);
    return it != figures.end() && it->is_number() ? std::optional(it->get<double>()) : std::nullopt;
  };
  for (const std::string &key : bench::KeysWithSpread()) {
    const auto min = number(key + "_min"), max = number(key + "_max");
    if (!min || !max || *min <= 0)
      continue;
    const bench::Spread spread{*min, *min, *max};
    if (spread.Width() <= bench::kNoisyWidth)
      continue;
    fmt::print(stderr, "secpei bench: warning: {}{}: slices spread {:.0f} % ({} to {})\n",
               whose.empty() ? "" : whose + "'s ", key, 100 * spread.Width(), Number(Json(*min)),
               Number(Json(*max)));
  }
}

void PrintFigures(const Json &figures) {
  std::set<std::string> shown;
  fmt::print("{:<36} {:>12} {:>12} {:>12} {:>7}\n", "figure (median of its slices)", "median",
             "slowest", "fastest", "spread");
  for (const std::string &key : bench::KeysWithSpread()) {
    // The object is const, so operator[] cannot add a missing key: each key with a spread must be
    // present, and its _min and _max too unless it is null.
    const Json &median = figures[key];
    // Marked before the null test, so that a null figure's ends do not turn up in the second list.
    shown.insert({key, key + "_min", key + "_max"});
    if (median.is_null()) {
      fmt::print("{:<36} {:>12}\n", key, "null");
      continue;
    }
    const double min = figures[key + "_min"].get<double>();
    const double max = figures[key + "_max"].get<double>();
    // The spread is how far the fastest slice lies above the slowest: 80 and 100 give 25.0 %.
    fmt::print("{:<36} {:>12} {:>12} {:>12} {:>5.1f} %\n", key, Number(median),
               Number(figures[key + "_min"]), Number(figures[key + "_max"]), 100 * (max / min - 1));
  }
  shown.insert({"noisy_figures", "slices"});
  for (const auto &[key, value] : figures.items()) {
    if (!shown.count(key))
      fmt::print("{:<36} {}\n", key, Number(value));
  }
}

void PrintComparison(const std::vector<bench::FigureDifference> &differences) {
  fmt::print("{:<36} {:>12} {:>12} {:>9} {:>9}\n", "figure", "this", "baseline", "change",
             "spread");
  for (const bench::FigureDifference &d : differences) {
    // Change and spread are fractions: a change of 0.05 prints as +5.0%.
    fmt::print("{:<36} {:>12} {:>12} {:>+8.1f}% {:>8.1f}%  {}\n", d.key, Number(Json(d.mine)),
               Number(Json(d.other)), 100 * d.change, 100 * d.spread,
               d.beyond_spread ? "beyond the spread" : "within the spread");
  }
}

} // namespace secpei
