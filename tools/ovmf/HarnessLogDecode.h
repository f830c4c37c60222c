// The harness's debug-console log (one "scp: <event> key=value..." line per
// event) turned into the report every target gives, plus what only the
// real core shows: whether the core dispatched the module, and where it
// loaded it. Each service call of the module is a "call" line (service,
// return address, raw arguments, result) after the "before" and "after"
// lines of the memory its arguments pointed at; the platform's scenario
// PEIM writes the same lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Report.h"
#include "TraceEvents.h"

namespace ovmf {

struct HarnessDecodeOptions {
  // The module's service calls into the report's trace, decoded as the
  // model decodes them.
  bool trace_calls = false;
  // Names an address of the image as linked (its debug symbols); the
  // decoder moves an address of the loaded image there first, by the load
  // address the log gives. None: callers stay addresses.
  pei::CodeNamer linked_namer;
  std::uint64_t image_base = 0;
};

struct HarnessRun {
  pei::Report report;
  bool ended = false;      // the harness wrote its end marker
  bool dispatched = false; // the core loaded and called the module
  bool returned = false;   // and its entry point came back
  std::optional<std::uint32_t> load_base;
  std::optional<std::uint32_t> services; // what the core passed the harness
};

HarnessRun DecodeHarnessLog(std::string_view log, const HarnessDecodeOptions &options = {});

} // namespace ovmf
