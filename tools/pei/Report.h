// What one dispatch did, as every target reports it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation.h"
#include "PcdDatabase.h"
#include "TraceEvents.h"

namespace pei {

struct Metrics {
  std::optional<std::uint64_t> instructions; // executed in the image
  std::uint64_t stack_bytes = 0;             // deepest stack use
  std::uint64_t pool_bytes = 0;              // taken from the pool
  // The real PEI core: no stack to watch, but a load address of its choosing.
  bool stack_measured = true;
  std::optional<std::uint64_t> load_address;
  // Whether the core ran the image elsewhere than at its link address.
  std::optional<bool> relocated;
};

struct Report {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<PcdCall> writes;
  std::map<std::uint32_t, TokenValue> tokens;
  bool announced = false;
  bool notify_registered = false;
  std::optional<Metrics> metrics;      // image targets only
  std::vector<std::string> violations; // image targets only (and model faults)
  // With tracing: the service calls, and on image targets what the engine
  // saw between them, in order.
  std::vector<TraceEvent> trace;
  std::vector<DidNotReturn> did_not_return; // image targets
  // The scenario's keys that forced answers no real core or driver gives
  // (UnrealKeys): the run tests the module's error paths, not a platform.
  std::vector<std::string> unreal_keys;
  // With coverage, image targets: every address of the image (as linked)
  // where an instruction ran, in order.
  std::vector<std::uint64_t> executed;
  // With coverage, image targets: every pair of instructions of the image
  // (as linked) that ran one right after the other, from and to: what tells
  // a conditional jump taken from one that fell through.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
};

} // namespace pei
