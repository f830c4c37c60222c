// libFuzzer: the input bytes are decoded into a scenario, the module's host
// build is dispatched on it against the model, and the oracle judges the
// outcome. The module is built with coverage instrumentation, so inputs
// that take new branches in it are the ones the fuzzer keeps.
#include <cstdio>
#include <cstdlib>

#include "Campaign.h"
#include "HostTarget.h"
#include "ScenarioGenerator.h"
#include "ScenarioJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::TargetSet targets = [] {
    fuzz::TargetSet set;
    set.push_back({"host", std::make_unique<host::HostTarget>()});
    return set;
  }();
  fuzz::ByteEntropy entropy({data, size});
  const pei::Scenario scenario = fuzz::GenerateScenario(entropy);
  if (auto reason = fuzz::RunCase(scenario, targets)) {
    // Saved as a file, the scenario is judged again with `secpei fuzz
    // --replay FILE --target host`.
    std::fprintf(stderr, "finding: %s\n%s", reason->c_str(),
                 scenario::ScenarioToJson(scenario).c_str());
    std::abort();
  }
  return 0;
}
