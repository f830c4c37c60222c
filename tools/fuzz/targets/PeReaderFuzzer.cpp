// libFuzzer: arbitrary bytes as an image file (PE32 or TE) for inspect's PE
// reader and its checks, the report rendered both ways, and the image
// rebased to an address its own bytes choose. Any crash, out-of-bounds
// read or undefined behaviour the sanitizers see is a finding; a verdict
// of "defective" is just an answer.
#include <cstdint>
#include <span>
#include <vector>

#include "ImageInspection.h"
#include "InspectionReport.h"
#include "Rebase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const inspect::Inspection inspection = inspect::InspectImage(std::span(data, size));
  (void)inspect::FormatInspection("input", inspection);
  (void)inspect::InspectionJson("input", inspection).dump();
  std::vector<std::uint8_t> image(data, data + size);
  const std::uint64_t address =
      size >= 4 ? (data[size - 1] | data[size - 2] << 8) * 0x20ull << 12 : 0;
  (void)pe::RebaseImage(image, address);
  return 0;
}
