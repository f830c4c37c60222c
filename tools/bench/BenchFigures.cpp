/*
 * Turns slices of rates into the bench's JSON object and back. Figures walks the tables of rates,
 * counts and ratios, reduces each set of slices with SpreadOf and writes null for whatever was not
 * measured. SlicesJson and MeasuredFromJson carry the raw slices between runs, and Merge pools
 * them. Medians cannot be pooled, so runs are merged as slices first and Figures is called on the
 * result.
 */
#include "BenchFigures.h"

#include <fmt/format.h>

#include "Spread.h"

namespace bench {

namespace {

struct Timed {
  std::optional<Spread> wall, cpu;
};

// A benchmark that did not run, or whose slices SpreadOf refuses, leaves its clock empty, and the
// callers turn that into null.
Timed TimedOf(const Measured &measured, const std::string &benchmark) {
  auto it = measured.slices.find(benchmark);
  if (it == measured.slices.end())
    return {};
  return {SpreadOf(it->second.wall), SpreadOf(it->second.cpu)};
}

// The three keys are written even without a spread, so the object has the same keys in every run.
// Only the median's key goes into `noisy`: slices from 100 to 120 have a width of 0.2, above
// kNoisyWidth, and are listed.
void PutRate(Json &out, Json &noisy, const std::string &key, const std::optional<Spread> &spread) {
  out[key] = spread ? Json(spread->median) : Json(nullptr);
  out[key + "_min"] = spread ? Json(spread->min) : Json(nullptr);
  out[key + "_max"] = spread ? Json(spread->max) : Json(nullptr);
  if (spread && spread->Width() > kNoisyWidth)
    noisy.push_back(key);
}

// `of` picks which member of both spreads is divided, the median or the fastest slice. The divisor
// cannot be 0, since SpreadOf accepts positive rates only. A floor of 5000 per second over a
// dispatch of 1000 gives 5: one dispatch costs five runs of the floor.
Json Quotient(const std::optional<Spread> &top, const std::optional<Spread> &bottom,
              double Spread::*of) {
  return top && bottom ? Json((*top).*of / (*bottom).*of) : Json(nullptr);
}

} // namespace

// These must stay the keys that Figures passes to PutRate, in the same order, because the
// comparison finds its figures and their bounds through this list.
std::vector<std::string> KeysWithSpread() {
  std::vector<std::string> keys;
  for (const RateFigure &figure : kRateFigures) {
    keys.push_back(figure.key);
    if (figure.clocks == Clocks::WallAndCpu)
      keys.push_back(CpuKey(figure.key));
  }
  for (const CostRatio &ratio : kCostRatios)
    keys.push_back(std::string(ratio.key) + "_in_turn");
  return keys;
}

std::string CpuKey(std::string_view key) {
  // The clock goes before the unit, so "fuzz_cases_per_s_per_job" becomes
  // "fuzz_cases_cpu_per_s_per_job". A key without the unit gets "_cpu" at its end.
  const std::size_t at = key.find("_per_s");
  if (at == std::string_view::npos)
    return std::string(key) + "_cpu";
  return fmt::format("{}_cpu{}", key.substr(0, at), key.substr(at));
}

Json Figures(const Measured &measured) {
  Json out = Json::object();
  Json noisy = Json::array();
  for (const RateFigure &figure : kRateFigures) {
    const Timed timed = TimedOf(measured, figure.benchmark);
    PutRate(out, noisy, figure.key, timed.wall);
    if (figure.clocks == Clocks::WallAndCpu)
      PutRate(out, noisy, CpuKey(figure.key), timed.cpu);
  }
  for (const char *key : kExactFigures)
    out[key] = measured.exact.contains(key) ? measured.exact[key] : Json(nullptr);

  for (const CostRatio &ratio : kCostRatios) {
    const Timed dispatch = TimedOf(measured, ratio.dispatch);
    const Timed floor = TimedOf(measured, ratio.floor);
    out[ratio.key] = Quotient(floor.cpu, dispatch.cpu, &Spread::median);
    out[std::string(ratio.key) + "_best"] = Quotient(floor.cpu, dispatch.cpu, &Spread::max);
    out[std::string(ratio.key) + "_wall"] = Quotient(floor.wall, dispatch.wall, &Spread::median);
    // The slices measured in turn are stored under the ratio's own key, not under a benchmark's
    // name, and only their `ratio` list is used here.
    auto in_turn = measured.slices.find(ratio.key);
    PutRate(out, noisy, std::string(ratio.key) + "_in_turn",
            in_turn == measured.slices.end() ? std::nullopt : SpreadOf(in_turn->second.ratio));
  }
  // What taking the notification path adds to a dispatch, in microseconds of
  // the thread's CPU time.
  const Timed notify = TimedOf(measured, "emulated_checked_notify");
  const Timed direct = TimedOf(measured, "emulated_checked");
  // 1e6 over a rate is the microseconds of one dispatch: 4000 per second is 250 and 5000 is 200,
  // so the path adds 50. Noise can make a small difference negative.
  out["emulated_notify_path_extra_us"] =
      notify.cpu && direct.cpu ? Json(1e6 / notify.cpu->median - 1e6 / direct.cpu->median)
                               : Json(nullptr);
  out["noisy_figures"] = std::move(noisy);
  return out;
}

Json SlicesJson(const Measured &measured) {
  Json out = Json::object();
  for (const auto &[name, slices] : measured.slices)
    out[name] = {{"wall", slices.wall}, {"cpu", slices.cpu}, {"ratio", slices.ratio}};
  return out;
}

std::optional<Measured> MeasuredFromJson(const Json &figures, std::string &error) {
  if (!figures.is_object() || !figures.contains("slices") || !figures["slices"].is_object()) {
    error = "no object \"slices\"";
    return std::nullopt;
  }
  Measured measured;
  for (const auto &[name, clocks] : figures["slices"].items()) {
    // The entry is created even when its lists turn out empty. Figures then reports null for it,
    // as for a benchmark that never ran.
    Slices &slices = measured.slices[name];
    for (auto [clock, into] : {std::pair{"wall", &slices.wall}, std::pair{"cpu", &slices.cpu},
                               std::pair{"ratio", &slices.ratio}}) {
      const std::string where = fmt::format("slices.{}.{}", name, clock);
      // A run of figures measured apart has no ratios.
      if (clocks.is_object() && !clocks.contains(clock) && into == &slices.ratio)
        continue;
      if (!clocks.is_object() || !clocks.contains(clock) || !clocks[clock].is_array()) {
        error = where + ": not an array";
        return std::nullopt;
      }
      for (const Json &rate : clocks[clock]) {
        if (!rate.is_number()) {
          error = where + ": not a number";
          return std::nullopt;
        }
        into->push_back(rate.get<double>());
      }
    }
  }
  for (const char *key : kExactFigures) {
    if (figures.contains(key) && !figures[key].is_number_integer() && !figures[key].is_null()) {
      error = fmt::format("{}: not an integer", key);
      return std::nullopt;
    }
    // A count that is absent is stored as null, which lets Merge fill it from another run.
    measured.exact[key] = figures.contains(key) ? figures[key] : Json(nullptr);
  }
  return measured;
}

// `more` has to be a different object from `into`, because a vector cannot insert a range of its
// own elements.
void Merge(Measured &into, const Measured &more) {
  for (const auto &[name, slices] : more.slices) {
    Slices &to = into.slices[name];
    to.wall.insert(to.wall.end(), slices.wall.begin(), slices.wall.end());
    to.cpu.insert(to.cpu.end(), slices.cpu.begin(), slices.cpu.end());
    to.ratio.insert(to.ratio.end(), slices.ratio.begin(), slices.ratio.end());
  }
  for (const auto &[key, value] : more.exact.items()) {
    // A null counts as not measured and gives way to the other run's value.
    if (!into.exact.contains(key) || into.exact[key].is_null())
      into.exact[key] = value;
  }
}

} // namespace bench
