// The two shapes a way of running the module comes in. A per-call target
// (the host build called natively, the real image in an engine) serves each
// step while RunScenario drives the model: Prepare, platform set-up,
// CallEntry, callbacks for a late installation, Finish. A whole-run target
// (the real PEI core in QEMU) takes the scenario and answers with the
// report, with no model in between. AnyTarget holds either, so that the
// commands and the fuzzer handle targets without knowing their shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "Foundation.h"
#include "Report.h"
#include "Scenario.h"

namespace pei {

enum class PlatformPpi { Variable, Pcd, Register };

// A run stopped from outside rather than by anything the scenario did: a
// child process (QEMU) ended by a signal this process did not send, as a
// Ctrl-C on the terminal sends one to every process in the foreground
// group. Nothing about the scenario can be concluded from it.
class Interrupted : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  bool trace_calls = false;
};

class Target {
public:
  virtual ~Target() = default;

  // Lays out memory, tables, IDT and pool around `foundation` (whose flash
  // window and stores are already filled), binds the services to it and
  // sets its module_memory.
  virtual void Prepare(Foundation &foundation) = 0;
  // Address of a platform PPI's interface table, as the module will see it.
  virtual Address PlatformInterface(PlatformPpi which) = 0;
  // Copies bytes where the module can read them (a PPI interface).
  virtual Address PlaceBytes(std::span<const std::uint8_t> bytes) = 0;
  virtual EFI_STATUS CallEntry() = 0;
  // Runs notification callbacks that the platform's doings outside the
  // module's calls fired (RunScenario hands them over one at a time).
  virtual void RunCallbacks(std::span<const PendingCallback> callbacks) = 0;
  // Adds what only this target measures (metrics, violations).
  virtual void Finish(Report &report) { (void)report; }
};

// Runs the whole scenario on a platform of its own (the real PEI core,
// whose dispatcher, PPI database and services stand in for the model's).
class WholeRunTarget {
public:
  virtual ~WholeRunTarget() = default;
  virtual Report RunWhole(const Scenario &scenario, const RunOptions &options) = 0;
};

// A target of either shape, owned; empty where none was made.
class AnyTarget {
public:
  AnyTarget() = default;
  template <typename T, std::enable_if_t<std::is_base_of_v<Target, T>, int> = 0>
  AnyTarget(std::unique_ptr<T> target) : per_call_(std::move(target)) {}
  template <typename T, std::enable_if_t<std::is_base_of_v<WholeRunTarget, T>, int> = 0>
  AnyTarget(std::unique_ptr<T> target) : whole_(std::move(target)) {}

  explicit operator bool() const { return per_call_ || whole_; }
  // The per-call target, or nullptr for a whole-run one (or none).
  Target *per_call() const { return per_call_.get(); }
  WholeRunTarget *whole() const { return whole_.get(); }
  // Hands the per-call target over (to be wrapped, say); nullptr for a
  // whole-run one, which stays.
  std::unique_ptr<Target> TakePerCall() { return std::move(per_call_); }

private:
  std::unique_ptr<Target> per_call_;
  std::unique_ptr<WholeRunTarget> whole_;
};

// The model drives the target through every step.
Report RunScenario(const Scenario &scenario, Target &target, const RunOptions &options = {});
// The target runs it all; the report gains what the model says of the
// scenario itself (its unreal keys).
Report RunScenario(const Scenario &scenario, WholeRunTarget &target,
                   const RunOptions &options = {});
// Whichever shape it holds; throws std::logic_error when it holds none.
Report RunScenario(const Scenario &scenario, AnyTarget &target, const RunOptions &options = {});

} // namespace pei
