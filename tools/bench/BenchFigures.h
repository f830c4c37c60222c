// The figures of `secpei bench`, made from the rates of its slices: one table
// of what is measured, and the JSON object every run prints (the figures a
// comparison reads back are the same object).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

using Json = nlohmann::ordered_json;

// Every rate is timed by the wall clock. One that runs on the measuring
// thread alone is timed by that thread's CPU clock as well, which stands
// still while the thread waits for a core.
enum class Clocks { Wall, WallAndCpu };

struct RateFigure {
  const char *benchmark; // the name its slices are measured under
  const char *key;       // its key: a rate per wall-clock second
  Clocks clocks;
};

// Every rate of the bench, in the order of its JSON object. A new figure is a
// row here and a benchmark registered under its name.
inline constexpr RateFigure kRateFigures[] = {
    {"emulated_checked", "emulated_checked_per_s", Clocks::WallAndCpu},
    {"emulated_fast", "emulated_fast_per_s", Clocks::WallAndCpu},
    {"bare_hash", "bare_hash_per_s", Clocks::WallAndCpu},
    {"bare_hash_io", "bare_hash_io_per_s", Clocks::WallAndCpu},
    {"host", "host_per_s", Clocks::WallAndCpu},
    {"kvm", "kvm_per_s", Clocks::WallAndCpu},
    {"ovmf", "ovmf_per_s", Clocks::Wall}, // QEMU is a process of its own
    // Whole runs on the platform built from source (QEMU too); null until a
    // benchmark named "platform" is registered.
    {"platform", "platform_per_s", Clocks::Wall},
    {"emulated_checked_notify", "emulated_checked_notify_per_s", Clocks::WallAndCpu},
    {"host_notify", "host_notify_per_s", Clocks::WallAndCpu},
    {"emulated_checked_empty", "emulated_checked_empty_per_s", Clocks::WallAndCpu},
    {"fuzz_emulated", "fuzz_cases_per_s_per_job", Clocks::WallAndCpu},
    {"fuzz_host", "fuzz_host_cases_per_s_per_job", Clocks::WallAndCpu},
};

// Counts of the default scenario's dispatch: the same in every run of a build.
inline constexpr const char *kExactFigures[] = {"instructions", "stack_bytes", "pool_bytes",
                                                "bare_hash_instructions"};

// What a dispatch costs in runs of a floor: the floor's rate over the
// dispatch's, from like with like. `key` from the CPU clock's medians,
// `key_best` from the fastest slices of each, `key_wall` from the wall
// clock's medians; `key_in_turn` (with `_min` and `_max`) the median of
// the slices that ran both in turn, measured under the name `key`.
struct CostRatio {
  const char *key;
  const char *dispatch; // benchmark names
  const char *floor;
};
inline constexpr CostRatio kCostRatios[] = {
    {"checked_cost_over_bare_hash", "emulated_checked", "bare_hash"},
    {"checked_cost_over_bare_hash_io", "emulated_checked", "bare_hash_io"},
    {"fast_cost_over_bare_hash", "emulated_fast", "bare_hash"},
};

// "x_per_s" (and "x_per_s_per_job") as timed by the CPU clock: "x_cpu_per_s".
std::string CpuKey(std::string_view key);

// Every key of Figures that has its `_min` and `_max` beside it, in order:
// each rate by each clock, then the ratios measured in turn.
std::vector<std::string> KeysWithSpread();

// One rate per slice, by each clock; for two figures measured in turn, the
// ratio of their CPU times in each slice.
struct Slices {
  std::vector<double> wall, cpu, ratio;
};

struct Measured {
  std::map<std::string, Slices> slices; // by benchmark name
  Json exact = Json::object();          // kExactFigures; absent or null: not measured
};

// The bench's JSON object: each rate as the median of its slices with its
// `_min` and `_max` beside it, by both clocks where it has both; the exact
// counts; the ratios and what the notification path adds; and
// `noisy_figures`, the rates whose slices spread wider than kNoisyWidth.
Json Figures(const Measured &measured);

// The slices themselves, to merge with another run's.
Json SlicesJson(const Measured &measured);
// Reads back what SlicesJson wrote (under the key "slices") and the exact
// counts of the same object; nothing, with `error` naming the key, when it
// is not that.
std::optional<Measured> MeasuredFromJson(const Json &figures, std::string &error);
// The slices of `more` join those of `into`; exact counts already there stay.
void Merge(Measured &into, const Measured &more);

} // namespace bench
