// The harness's debug-console log (one "scp: <event> key=value..." line per
// event) turned into the report every target gives, plus what only the
// real core shows: whether the core dispatched the module, and where it
// loaded it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Report.h"

namespace ovmf {

struct HarnessRun {
  pei::Report report;
  bool ended = false;      // the harness wrote its end marker
  bool dispatched = false; // the core loaded and called the module
  bool returned = false;   // and its entry point came back
  std::optional<std::uint32_t> load_base;
  std::optional<std::uint32_t> services; // what the core passed the harness
};

HarnessRun DecodeHarnessLog(std::string_view log);

} // namespace ovmf
