/*
 * Compares two bench objects figure by figure. NotBenchFigures vets the baseline's shape, Compare
 * pairs the numbers both sides hold, and ComparisonJson turns the result into the printed object.
 * The keys come from KeysWithSpread and kExactFigures, so a figure added to those tables is
 * compared without a change here.
 */
#include "BenchComparison.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace bench {

namespace {

// A null, which Figures writes for what was not measured, counts as absent, just like a missing
// key.
std::optional<double> Number(const Json &figures, const std::string &key) {
  if (!figures.contains(key) || !figures[key].is_number())
    return std::nullopt;
  return figures[key].get<double>();
}

// The slowest-to-fastest width of a rate in one build, where it says.
std::optional<double> Width(const Json &figures, const std::string &key) {
  // This width is in the figure's own unit, not a ratio as Spread::Width is, so that it can be
  // held against a plain difference of two rates.
  const auto min = Number(figures, key + "_min"), max = Number(figures, key + "_max");
  if (!min || !max)
    return std::nullopt;
  return *max - *min;
}

} // namespace

std::optional<std::string> NotBenchFigures(const Json &other) {
  if (!other.is_object())
    return "not a JSON object";
  std::vector<std::string> known;
  for (const std::string &key : KeysWithSpread())
    known.insert(known.end(), {key, key + "_min", key + "_max"});
  known.insert(known.end(), std::begin(kExactFigures), std::end(kExactFigures));
  // An object whose known keys are all null passes the type check but has nothing to compare, so
  // at least one number is required.
  bool any = false;
  for (const std::string &key : known) {
    if (other.contains(key) && !other[key].is_number() && !other[key].is_null())
      return fmt::format("{}: neither a number nor null", key);
    any = any || (other.contains(key) && other[key].is_number());
  }
  if (!any)
    return "not one figure of a bench run";
  return std::nullopt;
}

std::optional<std::vector<FigureDifference>> Compare(const Json &mine, const Json &other,
                                                     std::string &error) {
  if (auto wrong = NotBenchFigures(other)) {
    error = *wrong;
    return std::nullopt;
  }
  std::vector<FigureDifference> differences;
  for (const std::string &key : KeysWithSpread()) {
    const auto a = Number(mine, key), b = Number(other, key);
    // A baseline rate that is not positive cannot be divided by, so the figure is left out.
    if (!a || !b || *b <= 0)
      continue;
    // A side without its bounds counts as width 0. With 110 against 100 and widths of 8 and 5, the
    // change is 0.10, the spread 0.08, and 10 > 8 puts it beyond the spread.
    const double width = std::max(Width(mine, key).value_or(0), Width(other, key).value_or(0));
    differences.push_back({key, *a, *b, (*a - *b) / *b, width / *b, std::abs(*a - *b) > width});
  }
  for (const char *key : kExactFigures) {
    const auto a = Number(mine, key), b = Number(other, key);
    if (!a || !b)
      continue;
    // A count may be 0 in the baseline. The relative change is then NaN, which the JSON library
    // prints as null, while beyond_spread still tells whether the counts differ.
    differences.push_back({key, *a, *b, *b != 0 ? (*a - *b) / *b : std::nan(""), 0, *a != *b});
  }
  if (differences.empty()) {
    error = "no figure of a bench run in common";
    return std::nullopt;
  }
  return differences;
}

Json ComparisonJson(const std::vector<FigureDifference> &differences) {
  Json out = Json::object();
  Json beyond = Json::array();
  for (const FigureDifference &d : differences) {
    out[d.key] = {{"this", d.mine},
                  {"baseline", d.other},
                  {"change", d.change},
                  {"spread", d.spread},
                  {"beyond_spread", d.beyond_spread}};
    if (d.beyond_spread)
      beyond.push_back(d.key);
  }
  // Added after the loop, so that the list follows the figures in the ordered object.
  out["beyond_spread"] = std::move(beyond);
  return out;
}

} // namespace bench
