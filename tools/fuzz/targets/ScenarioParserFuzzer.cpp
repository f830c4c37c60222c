// libFuzzer: arbitrary text as a scenario file. The parser must refuse it
// with a message or accept it; what it accepts must write back to a file
// that reads as the same scenario, and must run on the host build with an
// outcome the oracle agrees with, since `secpei run` would run it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Campaign.h"
#include "HostTarget.h"
#include "ScenarioJson.h"

namespace {

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::TargetSet targets = [] {
    fuzz::TargetSet set;
    set.push_back({"host", std::make_unique<host::HostTarget>()});
    return set;
  }();
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const scenario::ParsedScenario parsed = scenario::ParseScenario(text);
  if (!parsed.scenario) {
    if (parsed.error.empty())
      Fail("refused without a message", std::string(text));
    return 0;
  }
  if (!parsed.error.empty())
    Fail("accepted with an error", parsed.error);

  const std::string written = scenario::ScenarioToJson(*parsed.scenario);
  const scenario::ParsedScenario again = scenario::ParseScenario(written);
  if (!again.scenario)
    Fail("written scenario refused", again.error + "\n" + written);
  if (scenario::ScenarioToJson(*again.scenario) != written)
    Fail("written scenario reads back differently", written);

  if (auto reason = fuzz::RunCase(*parsed.scenario, targets))
    Fail("finding", *reason + "\n" + written);
  return 0;
}
