// The sums that make a volume header and an FFS file valid. Each function
// returns the value to store, so the reader compares and the writer stores
// the same computation.
#pragma once

#include <cstdint>
#include <span>

namespace fv {

std::uint8_t Sum8(std::span<const std::uint8_t> bytes);

// Header: the 16-bit words of the header sum to zero, Checksum included.
std::uint16_t VolumeHeaderChecksum(std::span<const std::uint8_t> header);

// Header byte of IntegrityCheck: the header's bytes sum to zero with State
// and the file byte of IntegrityCheck taken as zero.
std::uint8_t FileHeaderChecksum(std::span<const std::uint8_t> header);

// File byte of IntegrityCheck: the data's sum negated when the file carries
// a checksum (attribute 0x40), the fixed 0xAA otherwise.
std::uint8_t FileDataChecksum(std::uint8_t attributes, std::span<const std::uint8_t> data);

} // namespace fv
