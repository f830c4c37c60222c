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
  std::vector<std::string> trace;      // with tracing: what the target saw, in order
};

} // namespace pei
