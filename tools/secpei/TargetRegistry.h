// The targets `run`, `fuzz` and `bench` dispatch on, one row each: its
// name and help, what it takes, how it is made and why it cannot be. The
// command line, its `--target` check and every refusal of an option come
// from the rows, so a new target is a row and its maker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Scenario.h"
#include "Target.h"

namespace secpei {

// The options of `run` that only some targets take.
enum class TargetOption {
  Image,
  LoadBase,
  CountInstructions,
  TraceLevel2,
  Coverage,
  Firmware,
  RealVariableStore,
  Gdb,
  Timeout,
  Log,
};

// Why a target does not take an option, said with its refusal; an option
// refused without one is said to need the targets that take it.
struct OptionRefusal {
  TargetOption option;
  std::string reason;
};

struct TargetRow {
  std::string name;
  std::string help; // what runs the module there, for --target's help
  // The real image: checked as `inspect` checks it before a run, its
  // report carries what only the image shows, and the fuzzer judges the
  // host build beside it.
  bool runs_image = false;
  std::vector<TargetOption> takes;
  std::vector<OptionRefusal> refusals;
  // Why it cannot run in this build or on this machine, or nothing; none:
  // it always can.
  std::function<std::optional<std::string>(const RunArgs &)> unavailable;
  // The target, or an empty one with `error` set.
  std::function<pei::AnyTarget(const RunArgs &, std::string &error)> make;
  // A run of another kind that these arguments call for, to its exit code
  // (the real core with a firmware that holds no harness); nothing: the
  // usual run. None: never.
  std::function<std::optional<int>(const RunArgs &, const pei::Scenario &)> run_instead;
  // A generated case as this target can take it; none: as generated.
  std::function<pei::Scenario(pei::Scenario)> fuzz_case;
};

class TargetRegistry {
public:
  explicit TargetRegistry(std::vector<TargetRow> rows) : rows_(std::move(rows)) {}

  void Add(TargetRow row) { rows_.push_back(std::move(row)); }
  const std::vector<TargetRow> &rows() const { return rows_; }
  const TargetRow *Find(std::string_view name) const;
  std::vector<std::string> Names() const;
  // For --target's help: a line per target, its name and help.
  std::string Help() const;

  // The first option `args` gives that `row` does not take, refused in
  // the row's words or by naming the targets that take it; or nothing.
  std::optional<std::string> RefusedOption(const TargetRow &row, const RunArgs &args) const;
  // The target args.target names, made by its row; an empty one with
  // `error` set for an unknown name, a refused option, a target that is
  // unavailable here or one whose maker failed.
  pei::AnyTarget Make(const RunArgs &args, std::string &error) const;

private:
  std::vector<TargetRow> rows_;
};

// The targets of this build, in the order --help lists them.
const TargetRegistry &BuiltInTargets();

} // namespace secpei
