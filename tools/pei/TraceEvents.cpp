/*
 * Filters a trace down to copies of its service calls, keeping their order and the trace
 * unchanged.
 */
#include "TraceEvents.h"

namespace pei {

std::vector<ServiceCallEvent> ServiceCalls(const std::vector<TraceEvent> &trace) {
  std::vector<ServiceCallEvent> calls;
  for (const TraceEvent &event : trace) {
    if (const auto *call = std::get_if<ServiceCallEvent>(&event))
      calls.push_back(*call);
  }
  return calls;
}

} // namespace pei
