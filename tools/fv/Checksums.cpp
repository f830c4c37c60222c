/*
 * Computes the volume and file checksums as two's complements, so that the summed bytes or words
 * plus the result wrap to zero.
 */
#include "Checksums.h"

#include "FfsFormat.h"
#include "LittleEndian.h"

namespace fv {

std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes)
    sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

std::uint16_t VolumeHeaderChecksum(std::span<const std::uint8_t> header) {
  std::uint16_t sum = 0;
  // Adds 16-bit words and skips the checksum's own slot, so the result does not depend on the
  // value stored there. An odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
    if (i == format::kChecksumOffset)
      continue;
    sum = static_cast<std::uint16_t>(sum + le::Read(header.subspan(i, 2)));
  }
  return static_cast<std::uint16_t>(0x10000 - sum);
}

std::uint8_t FileHeaderChecksum(std::span<const std::uint8_t> header) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // These three bytes count as zero, so changing them leaves the header checksum valid.
    if (i == format::kFileHeaderChecksumOffset || i == format::kFileChecksumOffset ||
        i == format::kFileStateOffset)
      continue;
    sum = static_cast<std::uint8_t>(sum + header[i]);
  }
  return static_cast<std::uint8_t>(0x100 - sum);
}

std::uint8_t FileDataChecksum(std::uint8_t attributes, std::span<const std::uint8_t> data) {
  if (!(attributes & format::kAttribChecksum))
    return format::kFileChecksumUnused;
  // A sum of 0 gives 0x100, which the cast wraps to 0.
  return static_cast<std::uint8_t>(0x100 - Sum8(data));
}

} // namespace fv
