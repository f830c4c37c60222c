// Reads firmware images and lone FFS files without trusting a byte: every
// size and offset is checked against the bytes that hold it, nesting is
// bounded, and what is wrong becomes a finding with a stable check name:
//   fv-header, fv-checksum, fv-length, fv-block-map, fv-ext-header,
//   fv-free-space, no-volume, ffs-header, ffs-size, ffs-header-checksum,
//   ffs-file-checksum, ffs-state, ffs-alignment, ffs-duplicate, ffs-large-file,
//   section-size, section-guided, section-volume, section-ui,
//   section-version, depex, lzma, nesting-depth, read-limit; and in a
//   non-volatile data volume's variable store those of VariableStoreReader.h.
// What is built from the bytes is bounded too: past the limits below on
// files, sections and DEPEX opcodes, the rest is not read (a read-limit
// finding), so memory stays a small multiple of the bytes read and decoded.
#pragma once

#include <cstdint>
#include <span>

#include "FirmwareTree.h"

namespace fv {

struct ReadLimits {
  unsigned max_depth = 8;                     // volumes within volumes
  std::uint64_t max_decoded = 64ull << 20;    // one LZMA section
  std::uint64_t total_decoded = 256ull << 20; // all of them together
  std::uint64_t max_files = 4096;             // in the image, nested volumes' included
  std::uint64_t max_sections = 16384;         // in all files together, nested included
  std::uint64_t max_depex_opcodes = 65536;    // in all dependency expressions together
};

// An image: volumes one after another (anything between them is skipped to
// the next volume signature).
FirmwareImage ReadFirmware(std::span<const std::uint8_t> bytes, const ReadLimits &limits = {});

// One FFS file on its own, as a build writes it: the whole input is the
// file, checked as if it lay at the start of a volume with erase polarity 1,
// or with erase polarity 0 when its state is that of a valid file only so
// (the form GenFfs writes every file in).
FfsFileRead ReadFfsFile(std::span<const std::uint8_t> bytes, const ReadLimits &limits = {});

// True when the bytes at `offset` start with a volume signature.
bool LooksLikeVolume(std::span<const std::uint8_t> bytes, std::uint64_t offset = 0);

} // namespace fv
