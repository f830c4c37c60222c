// libFuzzer: arbitrary bytes as an image file for inspect's PE reader and
// its checks, and the report rendered both ways. Any crash, out-of-bounds
// read or undefined behaviour the sanitizers see is a finding; a verdict
// of "defective" is just an answer.
#include <cstdint>
#include <span>

#include "ImageInspection.h"
#include "InspectionReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const inspect::Inspection inspection = inspect::InspectImage(std::span(data, size));
  (void)inspect::FormatInspection("input", inspection);
  (void)inspect::InspectionJson("input", inspection).dump();
  return 0;
}
