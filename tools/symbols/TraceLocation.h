// The symbolizer's answer in the trace's terms. Header-only so that the
// symbolizer itself stays free of the PEI model: only the targets that name
// code for the trace link both.
#pragma once

#include <cstdint>

#include "Symbolizer.h"
#include "TraceEvents.h"

namespace symbols {

// `address` is the one the trace shows (a target may show where the image
// was loaded rather than where it was linked).
inline pei::CodeLocation TraceLocation(std::uint64_t address, const Location &found) {
  pei::CodeLocation location;
  location.address = address;
  location.function = found.function;
  location.symbol = found.symbol;
  location.offset = found.offset;
  location.file = found.file;
  location.line = found.line;
  location.inlined = found.inlined;
  return location;
}

} // namespace symbols
