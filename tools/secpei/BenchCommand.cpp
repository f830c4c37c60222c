// secpei bench: dispatch rates of every target in one run, measured with
// Google Benchmark, printed as a table or as one JSON object.
#include <functional>
#include <map>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "HostTarget.h"
#include "Scenario.h"
#include "Target.h"

namespace secpei {

namespace {

// Keeps each benchmark's rate instead of printing it.
class Collector final : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0)
        continue;
      rates[run.run_name.function_name] =
          static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  std::map<std::string, double> rates;
};

void Register(const std::string &name, std::function<void()> once) {
  benchmark::RegisterBenchmark(name.c_str(), [once](benchmark::State &state) {
    for (auto _ : state)
      once();
  })->UseRealTime();
}

pei::Scenario LateScenario() {
  pei::Scenario s = pei::DefaultScenario();
  s.hash_source->install = pei::InstallTime::After;
  return s;
}

} // namespace

int BenchCommand(const BenchArgs &args) {
  const pei::Scenario normal = pei::DefaultScenario();
  const pei::Scenario late = LateScenario();
  host::HostTarget host_target;
  Register("host", [&] { benchmark::DoNotOptimize(pei::RunScenario(normal, host_target)); });
  Register("host_notify", [&] { benchmark::DoNotOptimize(pei::RunScenario(late, host_target)); });

  int argc = 2;
  char name[] = "secpei", min_time[] = "--benchmark_min_time=0.3";
  char *argv[] = {name, min_time, nullptr};
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto rate = [&](const char *key) -> nlohmann::json {
    auto it = collector.rates.find(key);
    return it == collector.rates.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
  };
  nlohmann::ordered_json out;
  out["emulated_checked_per_s"] = nullptr;
  out["emulated_fast_per_s"] = nullptr;
  out["bare_hash_per_s"] = nullptr;
  out["host_per_s"] = rate("host");
  out["kvm_per_s"] = nullptr;
  out["instructions"] = nullptr;
  out["stack_bytes"] = nullptr;
  out["pool_bytes"] = nullptr;
  out["host_notify_per_s"] = rate("host_notify");

  if (args.json) {
    fmt::print("{}\n", out.dump());
    return kExitOk;
  }
  for (const auto &[key, value] : out.items()) {
    fmt::print("{:<26} {}\n", key,
               value.is_number_float() ? fmt::format("{:.0f}", value.get<double>()) : value.dump());
  }
  return kExitOk;
}

} // namespace secpei
