// The report of one dispatch for a person: the writes in order as a table,
// then what was announced and registered.
#pragma once

#include <string>
#include <vector>

#include "Report.h"

namespace scenario {

// "0x80000007 EFI_DEVICE_ERROR", or the bare number for a status without a name.
std::string StatusText(EFI_STATUS status);

// One line per service call of a traced run, with what the target alone
// saw (flash reads, instructions) in between, in order.
std::vector<std::string> TraceLines(const pei::Report &report);

std::string ReportToText(const pei::Report &report, bool trace);

} // namespace scenario
