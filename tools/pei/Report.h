// What one dispatch did, as every target reports it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation.h"
#include "PcdDatabase.h"

namespace pei {

struct Metrics {
  std::optional<std::uint64_t> instructions; // executed in the image
  std::uint64_t stack_bytes = 0;             // deepest stack use
  std::uint64_t pool_bytes = 0;              // taken from the pool
  // The real PEI core: no stack to watch, but a load address of its choosing.
  bool stack_measured = true;
  std::optional<std::uint64_t> load_address;
};

// A line of what a target alone saw (a flash read, an instruction, a call
// into the image), placed after the first `after_calls` entries of
// Report::calls so that a trace can show both in order.
struct TraceNote {
  std::size_t after_calls = 0;
  std::string text;
};

struct Report {
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<PcdCall> writes;
  std::map<std::uint32_t, TokenValue> tokens;
  bool announced = false;
  bool notify_registered = false;
  std::optional<Metrics> metrics;      // image targets only
  std::vector<std::string> violations; // image targets only (and model faults)
  std::vector<ServiceCall> calls;      // with tracing
  std::vector<TraceNote> trace;        // with tracing, image targets
};

} // namespace pei
