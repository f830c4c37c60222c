// The report of one dispatch for a person: the writes in order as a table,
// then what was announced and registered.
#pragma once

#include <string>
#include <vector>

#include "Report.h"

namespace scenario {

// "0x80000007 EFI_DEVICE_ERROR", or the bare number for a status without a name.
std::string StatusText(EFI_STATUS status);

// "Set8Token+0x1a (PeiAccess/PcdPublish.cpp:17)"; the bare address only
// where nothing names it.
std::string CodeLocationText(const pei::CodeLocation &location);

// One event as a line of the text trace, its phase first.
std::string EventText(const pei::TraceEvent &event);

// One line per event of a traced run, in order; instructions under a label
// line each time their function or source line changes.
std::vector<std::string> TraceLines(const pei::Report &report);

std::string ReportToText(const pei::Report &report, bool trace);

} // namespace scenario
