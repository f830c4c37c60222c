/*
 * Looks up targets by name, decides which command-line options a target may be given, and makes
 * the target. The table kOptions ties each optional argument to a test of whether it was given,
 * and RefusedOption holds that against what a row takes. Make puts the checks in order, from name
 * to options to availability, and calls the row's maker only when all have passed.
 */
#include "TargetRegistry.h"

#include <algorithm>

#include <fmt/format.h>

namespace secpei {

namespace {

struct OptionGiven {
  TargetOption option;
  const char *name; // as the command line spells it
  // A plain function pointer, which lambdas without captures convert to, so the table can be
  // constexpr.
  bool (*given)(const RunArgs &);
};

// In the order a refusal names the first one given.
constexpr OptionGiven kOptions[] = {
    {TargetOption::Image, "--image", [](const RunArgs &a) { return !a.image_path.empty(); }},
    {TargetOption::LoadBase, "--load-base",
     [](const RunArgs &a) { return a.load_base.has_value(); }},
    {TargetOption::CountInstructions, "--count-instructions",
     [](const RunArgs &a) { return a.count_instructions; }},
    {TargetOption::TraceLevel2, "--trace-level 2",
     [](const RunArgs &a) { return a.trace_level > 1; }},
    {TargetOption::Coverage, "--coverage",
     [](const RunArgs &a) { return !a.coverage_path.empty(); }},
    {TargetOption::Firmware, "--firmware", [](const RunArgs &a) { return !a.firmware.empty(); }},
    {TargetOption::RealVariableStore, "--real-variable-store",
     [](const RunArgs &a) { return a.real_variable_store; }},
    {TargetOption::Gdb, "--gdb", [](const RunArgs &a) { return a.gdb_port.has_value(); }},
    {TargetOption::Timeout, "--timeout", [](const RunArgs &a) { return a.timeout_s.has_value(); }},
    {TargetOption::Log, "--log", [](const RunArgs &a) { return !a.log_path.empty(); }},
};

// An option missing from the list counts as not taken, so a new option is refused by a row until
// it is added there.
bool Takes(const TargetRow &row, TargetOption option) {
  return std::find(row.takes.begin(), row.takes.end(), option) != row.takes.end();
}

// "a", "a or b", "a, b or c".
std::string OneOf(const std::vector<std::string> &names) {
  if (names.size() < 2)
    return names.empty() ? std::string() : names.front();
  // For a, b and c the head joins to "a, b" and the last name follows the "or".
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return fmt::format("{} or {}", fmt::join(head, ", "), names.back());
}

} // namespace

// The pointer leads into rows_, so a later Add may leave it dangling. If two rows share a name,
// the first is found.
const TargetRow *TargetRegistry::Find(std::string_view name) const {
  for (const TargetRow &row : rows_) {
    if (row.name == name)
      return &row;
  }
  return nullptr;
}

std::vector<std::string> TargetRegistry::Names() const {
  std::vector<std::string> names;
  for (const TargetRow &row : rows_)
    names.push_back(row.name);
  return names;
}

std::string TargetRegistry::Help() const {
  std::string help = "where the module runs:";
  for (const TargetRow &row : rows_)
    help += fmt::format("\n{}: {}", row.name, row.help);
  return help;
}

std::optional<std::string> TargetRegistry::RefusedOption(const TargetRow &row,
                                                         const RunArgs &args) const {
  for (const OptionGiven &o : kOptions) {
    if (!o.given(args) || Takes(row, o.option))
      continue;
    // The row's own refusal comes first and decides the wording, even when other targets take the
    // option. An empty reason leaves out the parentheses.
    for (const OptionRefusal &refusal : row.refusals) {
      if (refusal.option == o.option)
        return refusal.reason.empty()
                   ? fmt::format("--target {} does not take {}", row.name, o.name)
                   : fmt::format("--target {} does not take {} ({})", row.name, o.name,
                                 refusal.reason);
    }
    std::vector<std::string> takers;
    // `row` itself cannot turn up among the takers, because Takes was false for it above. If a and
    // b take --coverage, the message is "--coverage needs --target a or b".
    for (const TargetRow &other : rows_) {
      if (Takes(other, o.option))
        takers.push_back(other.name);
    }
    if (takers.empty())
      return fmt::format("--target {} does not take {}", row.name, o.name);
    return fmt::format("{} needs --target {}", o.name, OneOf(takers));
  }
  return std::nullopt;
}

pei::AnyTarget TargetRegistry::Make(const RunArgs &args, std::string &error) const {
  const TargetRow *row = Find(args.target);
  if (row == nullptr) {
    error = fmt::format("target '{}' is not available in this build", args.target);
    return {};
  }
  // Checked here as well, so that a caller that goes straight to Make gets the same refusals.
  if (auto refused = RefusedOption(*row, args)) {
    error = *refused;
    return {};
  }
  // This function is optional in a row, but `make` is called without a test, so a row has to set
  // it; calling an empty std::function throws.
  if (row->unavailable) {
    if (auto why = row->unavailable(args)) {
      error = fmt::format("--target {}: {}", row->name, *why);
      return {};
    }
  }
  pei::AnyTarget target = row->make(args, error);
  // A maker may return an empty target without a reason; this gives the caller a message to print.
  // It relies on `error` being empty on entry, as old text would pass for the reason.
  if (!target && error.empty())
    error = fmt::format("--target {}: the target could not be made", row->name);
  return target;
}

} // namespace secpei
