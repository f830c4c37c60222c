// secpei bench: dispatch rates of every target in one run, measured with
// Google Benchmark, printed as a table or as one JSON object.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "BareHash.h"
#include "Campaign.h"
#include "Commands.h"
#include "DefaultScenario.h"
#include "HostTarget.h"
#include "ImageTargetOptions.h"
#include "KvmTarget.h"
#include "OvmfTarget.h"
#include "ScenarioGenerator.h"
#include "Target.h"
#include "Targets.h"

namespace secpei {

namespace {

using Json = nlohmann::ordered_json;

// Each figure is measured in kRepetitions slices, and the slices of every
// figure are run in a random order among one another, so that a stretch of
// other work on the machine slows a slice of each figure rather than the
// whole of one: two figures compared are measured side by side.
constexpr int kRepetitions = 9;

// Keeps each benchmark's rates instead of printing them: the median of its
// slices is its figure.
class Collector final : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0)
        continue;
      slices_[run.run_name.function_name].push_back(static_cast<double>(run.iterations) /
                                                    run.real_accumulated_time);
    }
  }
  std::optional<double> Rate(const std::string &name) const {
    auto it = slices_.find(name);
    if (it == slices_.end() || it->second.empty())
      return std::nullopt;
    std::vector<double> rates = it->second;
    const auto middle = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
    std::nth_element(rates.begin(), middle, rates.end());
    if (rates.size() % 2 == 1)
      return *middle;
    const double below = *std::max_element(rates.begin(), middle);
    return (below + *middle) / 2;
  }

private:
  std::map<std::string, std::vector<double>> slices_;
};

void Register(const std::string &name, std::function<void(benchmark::State &)> once) {
  benchmark::RegisterBenchmark(name.c_str(), [once](benchmark::State &state) {
    for (auto _ : state)
      once(state);
  })->UseRealTime();
}

void Dispatches(const std::string &name, const pei::Scenario &scenario, pei::Target &target) {
  Register(name, [&scenario, &target](benchmark::State &state) {
    pei::Report report = pei::RunScenario(scenario, target);
    if (!report.violations.empty())
      state.SkipWithError(report.violations.front().c_str());
    benchmark::DoNotOptimize(report);
  });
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

Json Rate(const Collector &c, const char *name) {
  const std::optional<double> rate = c.Rate(name);
  return rate ? Json(*rate) : Json(nullptr);
}

} // namespace

int BenchCommand(const BenchArgs &args) {
  const pei::Scenario normal = scenario::DefaultScenario();
  const pei::Scenario late = LateScenario();
  const pei::Scenario empty = EmptyPlatform();
  Json out;

  host::HostTarget host_target;
  Dispatches("host", normal, host_target);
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

  // The real image on the machine's own CPU, where the kernel offers KVM.
  std::unique_ptr<pei::Target> kvm;
  if (auto why = emu::KvmMachine::Unavailable()) {
    fmt::print(stderr, "secpei bench: no kvm figure: {}\n", *why);
  } else {
    emu::ImageTargetOptions options;
    options.image_path = DefaultImagePath();
    kvm = emu::MakeKvmTarget(options, emu::KvmOptions{}, error);
    if (!kvm)
      fmt::print(stderr, "secpei bench: no kvm figure: {}\n", error);
  }
  if (kvm)
    Dispatches("kvm", normal, *kvm);

  // Whole runs under the real PEI core, QEMU's start to its exit, where QEMU
  // and the assembled firmware are present.
  ovmf::OvmfOptions ovmf_options;
  ovmf_options.firmware = DefaultFirmwarePath();
  std::unique_ptr<pei::Target> real_core = ovmf::MakeOvmfTarget(ovmf_options, error);
  if (real_core)
    Dispatches("ovmf", normal, *real_core);
  else
    fmt::print(stderr, "secpei bench: no ovmf figure: {}\n", error);

  // Fuzz throughput of one job: on the image with the host build beside it
  // (the default of `secpei fuzz`), and on the host build alone.
  fuzz::TargetSet fuzz_image, fuzz_host;
  fuzz_host.push_back({"host", std::make_unique<host::HostTarget>()});
  FuzzCases("fuzz_host", fuzz_host);
  RunArgs emulated_run;
  emulated_run.target = "emulated";
  if (std::unique_ptr<pei::Target> image = MakeTarget(emulated_run, error)) {
    fuzz_image.push_back({"emulated", std::move(image)});
    fuzz_image.push_back({"host", std::make_unique<host::HostTarget>()});
    FuzzCases("fuzz_emulated", fuzz_image);
  } else {
    fmt::print(stderr, "secpei bench: no fuzz figure on the image: {}\n", error);
  }

  std::filesystem::path map = DefaultImagePath();
  map.replace_extension(".map");
  std::unique_ptr<bench::BareHash> bare =
      bench::BareHash::Create(DefaultImagePath(), map.string(), error);
  if (bare && !HashesRight(*bare)) {
    fmt::print(stderr, "secpei bench: the bare hash run does not give SHA-256\n");
    bare.reset();
  } else if (!bare) {
    fmt::print(stderr, "secpei bench: no bare hash figure: {}\n", error);
  }
  if (bare)
    Register("bare_hash", [&bare](benchmark::State &) { benchmark::DoNotOptimize(bare->Run()); });

  char name[] = "secpei";
  std::string min_time = fmt::format("--benchmark_min_time={}", args.min_time / kRepetitions);
  std::string repetitions = fmt::format("--benchmark_repetitions={}", kRepetitions);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char *argv[] = {name, min_time.data(), repetitions.data(), interleave, nullptr};
  int argc = static_cast<int>(std::size(argv)) - 1;
  benchmark::Initialize(&argc, argv);
  Collector rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  benchmark::Shutdown();

  out["emulated_checked_per_s"] = Rate(rates, "emulated_checked");
  out["emulated_fast_per_s"] = Rate(rates, "emulated_fast");
  out["bare_hash_per_s"] = Rate(rates, "bare_hash");
  out["host_per_s"] = Rate(rates, "host");
  out["kvm_per_s"] = Rate(rates, "kvm");   // null where KVM is unusable
  out["ovmf_per_s"] = Rate(rates, "ovmf"); // null where QEMU or OVMF is missing
  auto metric = [&](auto field) -> Json { return metrics ? Json(field(*metrics)) : Json(nullptr); };
  out["instructions"] = metric([](const pei::Metrics &m) -> Json {
    return m.instructions ? Json(*m.instructions) : Json(nullptr);
  });
  out["stack_bytes"] = metric([](const pei::Metrics &m) { return m.stack_bytes; });
  out["pool_bytes"] = metric([](const pei::Metrics &m) { return m.pool_bytes; });
  // Beyond the contract: the notification path (entry, late installation,
  // the callback's publication), the bare run's size, and what a checked
  // dispatch costs in bare hashes.
  out["emulated_checked_notify_per_s"] = Rate(rates, "emulated_checked_notify");
  out["host_notify_per_s"] = Rate(rates, "host_notify");
  // What taking the notification path adds to a dispatch, in microseconds.
  const Json notify = out["emulated_checked_notify_per_s"], direct = out["emulated_checked_per_s"];
  out["emulated_notify_path_extra_us"] =
      notify.is_number() && direct.is_number()
          ? Json(1e6 / notify.get<double>() - 1e6 / direct.get<double>())
          : Json(nullptr);
  out["emulated_checked_empty_per_s"] = Rate(rates, "emulated_checked_empty");
  out["bare_hash_instructions"] = bare ? Json(bare->instructions()) : Json(nullptr);
  const Json checked_rate = out["emulated_checked_per_s"], bare_rate = out["bare_hash_per_s"];
  if (checked_rate.is_number() && bare_rate.is_number()) {
    const double ratio = bare_rate.get<double>() / checked_rate.get<double>();
    out["checked_cost_over_bare_hash"] = ratio;
  } else {
    out["checked_cost_over_bare_hash"] = nullptr;
  }
  out["fuzz_cases_per_s_per_job"] = Rate(rates, "fuzz_emulated");
  out["fuzz_host_cases_per_s_per_job"] = Rate(rates, "fuzz_host");

  if (args.json) {
    fmt::print("{}\n", out.dump());
    return kExitOk;
  }
  for (const auto &[key, value] : out.items()) {
    const std::string text = value.is_number_float() && std::abs(value.get<double>()) > 100
                                 ? fmt::format("{:.0f}", value.get<double>())
                             : value.is_number_float() ? fmt::format("{:.3f}", value.get<double>())
                                                       : value.dump();
    fmt::print("{:<30} {}\n", key, text);
  }
  return kExitOk;
}

} // namespace secpei
