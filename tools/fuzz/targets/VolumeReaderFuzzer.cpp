// libFuzzer: arbitrary bytes as a firmware image and as a lone FFS file for
// the volume reader (LZMA sections decoded, nested volumes walked), with
// the reports rendered both ways. Any crash, out-of-bounds read or undefined
// behaviour the sanitizers see is a finding; findings in the bytes are just
// answers.
#include <cstdint>
#include <span>

#include "FfsInspection.h"
#include "FirmwareReader.h"
#include "FirmwareReport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span bytes(data, size);
  const fv::FirmwareImage image = fv::ReadFirmware(bytes);
  (void)inspect::FormatFirmware("input", image);
  (void)inspect::FirmwareJson("input", image).dump();
  const inspect::FfsInspection ffs = inspect::InspectFfs(bytes);
  (void)inspect::FormatFfsInspection("input", ffs);
  (void)inspect::FfsInspectionJson("input", ffs).dump();
  return 0;
}
