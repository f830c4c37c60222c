// One way of running the module against the model: the host build called
// natively, or the real image in an engine. A run goes Prepare, platform
// set-up, CallEntry, callbacks for a late installation, Finish.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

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

  // A target that runs the whole scenario on a platform of its own (the
  // real PEI core) answers here, and RunScenario leaves the model out.
  virtual std::optional<Report> RunWhole(const Scenario &scenario,
                                         const struct RunOptions &options) {
    (void)scenario;
    (void)options;
    return std::nullopt;
  }
};

struct RunOptions {
  bool trace_calls = false;
};

Report RunScenario(const Scenario &scenario, Target &target, const RunOptions &options = {});

} // namespace pei
