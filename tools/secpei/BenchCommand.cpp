// secpei bench: dispatch rates of every target in one run, measured with
// Google Benchmark, printed as a table or as one JSON object.
#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include <time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "BareHash.h"
#include "Bench.h"
#include "BenchFigures.h"
#include "Campaign.h"
#include "Commands.h"
#include "DefaultScenario.h"
#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "ScenarioGenerator.h"
#include "Target.h"
#include "TargetRegistry.h"

namespace secpei {

namespace {

using bench::Json;

// Each figure is measured in kSlices slices, and the slices of every
// figure are run in a random order among one another, so that a stretch of
// other work on the machine slows a slice of each figure rather than the
// whole of one: two figures compared are measured side by side. On a shared
// machine whose speed jumps between states as its neighbours come and go,
// nine slices let a figure's median fall in either state from one run to the
// next; twenty-five make that rarer. The ratios measured in turn (InTurn)
// do not depend on it.
constexpr int kSlices = 25;
// A whole QEMU run takes a fifth of a second: fewer slices keep the bench
// short, and each is one run whatever the slice length.
constexpr int kWholeRunSlices = 9;

// Keeps each slice's rates, by the wall clock and by the thread's CPU
// clock, instead of printing them.
class Collector final : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0)
        continue;
      bench::Slices &slices = measured_.slices[run.run_name.function_name];
      const auto iterations = static_cast<double>(run.iterations);
      slices.wall.push_back(iterations / run.real_accumulated_time);
      if (run.cpu_accumulated_time > 0)
        slices.cpu.push_back(iterations / run.cpu_accumulated_time);
      if (auto ratio = run.counters.find("cost_ratio"); ratio != run.counters.end())
        slices.ratio.push_back(ratio->second.value);
    }
  }
  bench::Measured &measured() { return measured_; }

private:
  bench::Measured measured_;
};

benchmark::internal::Benchmark *Register(const std::string &name,
                                         std::function<void(benchmark::State &)> once) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [once](benchmark::State &state) {
                                        for (auto _ : state)
                                          once(state);
                                      })
      ->UseRealTime();
}

// `target` of either shape (or the AnyTarget that holds one).
template <typename AnyShape>
benchmark::internal::Benchmark *Dispatches(const std::string &name, const pei::Scenario &scenario,
                                           AnyShape &target) {
  return Register(name, [name, &scenario, &target](benchmark::State &state) {
    pei::Report report = pei::RunScenario(scenario, target);
    if (!report.violations.empty()) {
      // The slice leaves the figure; say why, or a figure of fewer slices
      // than asked for passes unremarked.
      fmt::print(stderr, "secpei bench: {}: a slice left out: {}\n", name,
                 report.violations.front());
      state.SkipWithError(report.violations.front().c_str());
    }
    benchmark::DoNotOptimize(report);
  });
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Two figures measured in turn within each slice, a block of a few runs of
// one and then of the other (the order alternating), each block timed by the
// thread's CPU clock: both see the same moments of the machine, so the ratio
// of their times in a slice stays put while the machine's speed moves. The
// slice's ratio is its counter "cost_ratio".
void InTurn(const std::string &name, std::function<void()> dispatch, std::function<void()> floor) {
  benchmark::RegisterBenchmark(name.c_str(), [dispatch, floor](benchmark::State &state) {
    constexpr int kBlock = 4;
    auto timed = [](const std::function<void()> &run) {
      const double start = ThreadCpuSeconds();
      for (int i = 0; i < kBlock; ++i)
        run();
      return ThreadCpuSeconds() - start;
    };
    double dispatch_s = 0, floor_s = 0;
    bool dispatch_first = true;
    for (auto _ : state) {
      if (dispatch_first) {
        dispatch_s += timed(dispatch);
        floor_s += timed(floor);
      } else {
        floor_s += timed(floor);
        dispatch_s += timed(dispatch);
      }
      dispatch_first = !dispatch_first;
    }
    if (floor_s > 0)
      state.counters["cost_ratio"] = dispatch_s / floor_s;
  })->UseRealTime();
}

pei::Scenario LateScenario() {
  pei::Scenario s = scenario::DefaultScenario();
  s.hash_source->install = pei::InstallTime::After;
  return s;
}

// Nothing installed and so nothing published: what the emulated
// environment costs around a dispatch of a few hundred instructions.
pei::Scenario EmptyPlatform() {
  pei::Scenario s = scenario::DefaultScenario();
  s.variable_service = false;
  s.pcd_service = false;
  s.register_value.reset();
  s.hash_source.reset();
  return s;
}

std::unique_ptr<pei::Target> Emulated(bool every_check, std::string &error) {
  emu::ImageTargetOptions options;
  options.image_path = DefaultImagePath();
  options.checks = every_check ? emu::ImageTargetOptions::Checks::Watched
                               : emu::ImageTargetOptions::Checks::Compared;
  return emu::MakeImageTarget(options, error);
}

// The bare run must compute what OpenSSL computes, or it measures nothing.
bool HashesRight(bench::BareHash &bare) {
  if (!bare.Run())
    return false;
  const auto &input = bench::BareHash::Input();
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(input.data(), input.size(), want, &size, EVP_sha256(), nullptr);
  const auto got = bare.Digest();
  return size == got.size() && std::equal(got.begin(), got.end(), want);
}

// One campaign worker: generated cases one after another, each run on every
// target of the set and judged against the oracle, as `secpei fuzz` does.
void FuzzCases(const std::string &name, fuzz::TargetSet &targets) {
  Register(name, [&targets, name, generator = fuzz::ScenarioGenerator(1),
                  index = std::uint64_t{0}](benchmark::State &state) mutable {
    const std::uint64_t i = index++;
    if (auto reason = fuzz::RunCase(generator.Case(i), targets)) {
      fmt::print(stderr, "secpei bench: {}: seed 1, case {}: {}\n", name, i, *reason);
      state.SkipWithError("a fuzz case failed");
    }
  });
}

// Whether bench reports a rate under this benchmark name.
bool IsRateFigure(std::string_view name) {
  return std::any_of(std::begin(bench::kRateFigures), std::end(bench::kRateFigures),
                     [name](const bench::RateFigure &f) { return f.benchmark == name; });
}

} // namespace

bench::Measured MeasureBench(double min_time, const TargetRegistry &targets) {
  const pei::Scenario normal = scenario::DefaultScenario();
  const pei::Scenario late = LateScenario();
  const pei::Scenario empty = EmptyPlatform();

  host::HostTarget host_target;
  Dispatches("host_notify", late, host_target);

  std::string error;
  std::unique_ptr<pei::Target> checked = Emulated(true, error);
  std::unique_ptr<pei::Target> fast = checked ? Emulated(false, error) : nullptr;
  std::optional<pei::Metrics> metrics;
  if (checked && fast) {
    metrics = pei::RunScenario(normal, *checked).metrics;
    Dispatches("emulated_checked", normal, *checked);
    Dispatches("emulated_fast", normal, *fast);
    Dispatches("emulated_checked_notify", late, *checked);
    Dispatches("emulated_checked_empty", empty, *checked);
  } else {
    fmt::print(stderr, "secpei bench: no emulated figures: {}\n", error);
  }

  // Every target with a figure of its name (host, kvm, ovmf, platform),
  // made as `run --target NAME` makes it, where it can run here. A whole
  // QEMU run is one run a slice, whatever the slice length.
  // A deque: each benchmark keeps a reference to its target.
  std::deque<pei::AnyTarget> measured_targets;
  for (const TargetRow &row : targets.rows()) {
    if (!IsRateFigure(row.name))
      continue;
    RunArgs run;
    run.target = row.name;
    pei::AnyTarget made = targets.Make(run, error);
    if (!made) {
      fmt::print(stderr, "secpei bench: no {} figure: {}\n", row.name, error);
      continue;
    }
    pei::AnyTarget &target = measured_targets.emplace_back(std::move(made));
    benchmark::internal::Benchmark *b = Dispatches(row.name, normal, target);
    if (target.whole() != nullptr)
      b->Repetitions(kWholeRunSlices);
  }

  // Fuzz throughput of one job: on the image with the host build beside it
  // (the default of `secpei fuzz`), and on the host build alone.
  fuzz::TargetSet fuzz_image, fuzz_host;
  fuzz_host.push_back({"host", std::make_unique<host::HostTarget>()});
  FuzzCases("fuzz_host", fuzz_host);
  RunArgs emulated_run;
  emulated_run.target = "emulated";
  if (pei::AnyTarget image = targets.Make(emulated_run, error)) {
    fuzz_image.push_back({"emulated", std::move(image)});
    fuzz_image.push_back({"host", std::make_unique<host::HostTarget>()});
    FuzzCases("fuzz_emulated", fuzz_image);
  } else {
    fmt::print(stderr, "secpei bench: no fuzz figure on the image: {}\n", error);
  }

  // The floors: the image's SHA-256 code alone, its stack and data in RAM
  // and in the layout of a dispatch.
  std::filesystem::path map = DefaultImagePath();
  map.replace_extension(".map");
  std::vector<std::unique_ptr<bench::BareHash>> floors;
  std::optional<std::uint64_t> bare_instructions;
  for (auto [name, layout] : {std::pair{"bare_hash", bench::BareHash::Layout::Ram},
                              std::pair{"bare_hash_io", bench::BareHash::Layout::Dispatch}}) {
    std::unique_ptr<bench::BareHash> bare =
        bench::BareHash::Create(DefaultImagePath(), map.string(), layout, error);
    if (!bare) {
      fmt::print(stderr, "secpei bench: no {} figure: {}\n", name, error);
      continue;
    }
    if (!HashesRight(*bare)) {
      fmt::print(stderr, "secpei bench: the {} run does not give SHA-256\n", name);
      continue;
    }
    if (layout == bench::BareHash::Layout::Ram)
      bare_instructions = bare->instructions();
    bench::BareHash &run = *floors.emplace_back(std::move(bare));
    Register(name, [&run](benchmark::State &) { benchmark::DoNotOptimize(run.Run()); });
    // Each dispatch that a ratio sets over this floor, in turn with it.
    for (const bench::CostRatio &ratio : bench::kCostRatios) {
      pei::Target *dispatch = ratio.dispatch == std::string_view("emulated_checked") ? checked.get()
                              : ratio.dispatch == std::string_view("emulated_fast")  ? fast.get()
                                                                                     : nullptr;
      if (dispatch != nullptr && ratio.floor == std::string_view(name))
        InTurn(
            ratio.key, [&normal, dispatch] { pei::RunScenario(normal, *dispatch); },
            [&run] { run.Run(); });
    }
  }

  char name[] = "secpei";
  std::string min_time_flag = fmt::format("--benchmark_min_time={}", min_time / kSlices);
  std::string repetitions = fmt::format("--benchmark_repetitions={}", kSlices);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char *argv[] = {name, min_time_flag.data(), repetitions.data(), interleave, nullptr};
  int argc = static_cast<int>(std::size(argv)) - 1;
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  bench::Measured measured = std::move(collector.measured());
  auto metric = [&](auto field) -> Json { return metrics ? Json(field(*metrics)) : Json(nullptr); };
  measured.exact["instructions"] = metric([](const pei::Metrics &m) -> Json {
    return m.instructions ? Json(*m.instructions) : Json(nullptr);
  });
  measured.exact["stack_bytes"] = metric([](const pei::Metrics &m) { return m.stack_bytes; });
  measured.exact["pool_bytes"] = metric([](const pei::Metrics &m) { return m.pool_bytes; });
  measured.exact["bare_hash_instructions"] =
      bare_instructions ? Json(*bare_instructions) : Json(nullptr);
  return measured;
}

int BenchCommand(const BenchArgs &args, const TargetRegistry &targets) {
  if (!args.compare.empty())
    return BenchCompareCommand(args, targets);
  const bench::Measured measured = MeasureBench(args.min_time, targets);
  Json figures = bench::Figures(measured);
  WarnNoisy(figures, "");
  if (args.slices)
    figures["slices"] = bench::SlicesJson(measured);
  if (args.json)
    fmt::print("{}\n", figures.dump());
  else
    PrintFigures(figures);
  return kExitOk;
}

} // namespace secpei
