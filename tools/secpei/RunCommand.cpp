/*
 * Runs one scenario on the chosen target and turns the outcome into an exit code. Run loads the
 * scenario and any expected report, lets the target's row refuse the arguments or take over the
 * run, and then makes the target. The resulting report is printed, used for coverage and compared
 * with the expected one, in that order. RunCommand wraps all of this and maps exceptions to exit
 * codes.
 */
#include <exception>

#include <fmt/format.h>

#include "Commands.h"
#include "DefaultScenario.h"
#include "ImageChecks.h"
#include "ImageCoverage.h"
#include "ReportComparison.h"
#include "ReportJson.h"
#include "ReportText.h"
#include "ScenarioJson.h"
#include "TargetRegistry.h"

namespace secpei {

namespace {

int Run(const RunArgs &args, const TargetRegistry &targets) {
  pei::Scenario platform = scenario::DefaultScenario();
  if (args.scenario_path) {
    scenario::ParsedScenario parsed = scenario::LoadScenarioFile(*args.scenario_path);
    if (!parsed.scenario) {
      fmt::print(stderr, "secpei: {}\n", parsed.error);
      return kExitUsage;
    }
    platform = std::move(*parsed.scenario);
  }

  // Read before the run, so that a bad file costs no run (under QEMU, seconds).
  std::optional<nlohmann::ordered_json> expected;
  if (!args.expect_path.empty()) {
    scenario::ExpectedReport loaded = scenario::LoadExpectedReport(args.expect_path);
    if (!loaded.report) {
      fmt::print(stderr, "secpei: run: --expect {}\n", loaded.error);
      return kExitUsage;
    }
    expected = std::move(loaded.report);
  }

  // An option the target does not take is refused before its image is
  // read or anything runs.
  const TargetRow *row = targets.Find(args.target);
  // An unknown name gives a null row and passes through the checks below; targets.Make then
  // refuses it with a message.
  if (row != nullptr) {
    if (auto refused = targets.RefusedOption(*row, args)) {
      fmt::print(stderr, "secpei: {}\n", *refused);
      return kExitUsage;
    }
  }
  if (row != nullptr && row->runs_image) {
    if (auto refusal = RefuseImage(args)) {
      fmt::print(stderr, "secpei: run: {}\n", *refusal);
      return kExitUsage;
    }
  }
  // A row may handle the arguments itself, and its exit code is then final: the steps below,
  // including coverage and the comparison with `expected`, do not happen. An empty answer goes on
  // to the usual run.
  if (row != nullptr && row->run_instead) {
    if (std::optional<int> other = row->run_instead(args, platform))
      return *other;
  }

  std::string error;
  pei::AnyTarget target = targets.Make(args, error);
  if (!target) {
    fmt::print(stderr, "secpei: {}\n", error);
    return kExitUsage;
  }

  pei::RunOptions options;
  options.trace_calls = args.trace;
  const pei::Report report = pei::RunScenario(platform, target, options);

  scenario::ReportJsonOptions json;
  // `row` cannot be null here: Make looks up the same name in the same registry and gives an empty
  // target when it is not found.
  json.image_target = row->runs_image;
  json.trace = args.trace;
  // Built even when text is printed, since the comparison with the expected report works on the
  // JSON.
  const nlohmann::ordered_json report_json = scenario::ReportToJson(report, json);
  if (args.json) {
    fmt::print("{}\n", report_json.dump(2));
  } else {
    fmt::print("{}", scenario::ReportToText(report, args.trace));
  }
  // The report is already out by now, so a coverage failure changes the exit code but not what was
  // printed.
  if (!args.coverage_path.empty()) {
    const coverage::Executed executed{{report.executed.begin(), report.executed.end()},
                                      {report.steps.begin(), report.steps.end()}};
    const std::string image = args.image_path.empty() ? DefaultImagePath() : args.image_path;
    if (auto why =
            coverage::WriteImageCoverage(image, SourceRoot(), executed, args.coverage_path)) {
      fmt::print(stderr, "secpei: --coverage: {}\n", *why);
      return kExitUsage;
    }
  }
  if (expected) {
    if (auto difference = scenario::FirstDifference(*expected, report_json)) {
      fmt::print(stderr, "secpei: run: the report differs from {}: {}\n", args.expect_path,
                 *difference);
      return kExitFault;
    }
  }
  // Matching the expected report is not enough for success: a run with violations still ends as a
  // fault, even if the expected report lists the same ones.
  return report.violations.empty() ? kExitOk : kExitFault;
}

} // namespace

// Whatever goes wrong underneath ends as a message and an exit code, never
// as an abort with a half-written report.
int RunCommand(const RunArgs &args, const TargetRegistry &targets) {
  try {
    return Run(args, targets);
  } catch (const pei::Interrupted &e) {
    fmt::print(stderr, "secpei: run: interrupted: {}\n", e.what());
    return kExitInterrupted;
  } catch (const std::exception &e) {
    if (OutputFailed())
      return kExitUsage; // main says so, once, for every command
    // Falls through to the usage code at the end, as the handler for unknown exceptions does.
    fmt::print(stderr, "secpei: run: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "secpei: run: unexpected failure\n");
  }
  return kExitUsage;
}

} // namespace secpei
