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
#include "TraceRecords.h"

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

// What a target alone saw (a flash read, an instruction, a call into the
// image and its return), placed after the first `after_calls` entries of
// Report::calls so that a trace can show both in order. `record` holds the
// same as fields, its "kind" first.
struct TraceNote {
  std::size_t after_calls = 0;
  std::string text;
  nlohmann::ordered_json record;
};

// A call into the image that never came back: it faulted, ran past its
// bound, or made a call it could not be served.
struct DidNotReturn {
  std::string call;   // "entry point", or the callback's name
  std::string kind;   // "fault", "runaway", "bad trap", ...
  std::string reason; // what the engine or the front-end said
  std::optional<CodeLocation> where;
};

struct Report {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<PcdCall> writes;
  std::map<std::uint32_t, TokenValue> tokens;
  bool announced = false;
  bool notify_registered = false;
  std::optional<Metrics> metrics;           // image targets only
  std::vector<std::string> violations;      // image targets only (and model faults)
  std::vector<ServiceCall> calls;           // with tracing
  std::vector<TraceNote> trace;             // with tracing, image targets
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
