// Writes sections and FFS files with every size, checksum and state a
// volume expects, so an editor and the module's packaging build them the
// same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "PiPei.h"

namespace fv {

// A section: the 4-byte header (8 with the size in the extension when the
// section reaches 16 MiB) and the data.
std::vector<std::uint8_t> MakeSection(std::uint8_t type, std::span<const std::uint8_t> data);

// Appends a section at the next 4-byte boundary (zero-filled before it).
void AppendSection(std::vector<std::uint8_t> &body, std::span<const std::uint8_t> section);

// Appends a section of `type` whose data starts at a multiple of
// `alignment` (a power of two) from the start of `body`, a RAW section
// (itself at least a header) filling the gap before it where one is needed:
// how a PE32 section's data is put on its image's section alignment.
void AppendAlignedSection(std::vector<std::uint8_t> &body, std::uint8_t type,
                          std::span<const std::uint8_t> data, std::uint32_t alignment);

std::vector<std::uint8_t> Utf16Z(std::u16string_view text);
std::vector<std::uint8_t> VersionData(std::uint16_t build_number, std::u16string_view text);

// A whole file: header (large when the file reaches 16 MiB), its checksums,
// and the state of a valid file for the volume's erase polarity.
std::vector<std::uint8_t> MakeFile(const EFI_GUID &name, std::uint8_t type, std::uint8_t attributes,
                                   std::span<const std::uint8_t> body, bool erase_polarity = true);

// A pad file of exactly `size` bytes (at least a header, a multiple of 8).
std::vector<std::uint8_t> MakePadFile(std::uint64_t size, bool erase_polarity);

// The stored state byte of a valid file.
std::uint8_t ValidFileState(bool erase_polarity);

// Rewrites the size (small or large form, as the header already has it)
// and both checksums of a file whose bytes were changed.
bool SealFile(std::span<std::uint8_t> file);

// A GUID-defined LZMA section (processing required) holding `content`,
// itself a run of sections; nothing when liblzma fails.
std::optional<std::vector<std::uint8_t>> MakeLzmaSection(std::span<const std::uint8_t> content);

// An empty volume of the given length (a multiple of 4 KiB) with the
// firmware file system 2, an extended header naming it (inside a pad file,
// as a platform build writes it) and the rest erased.
std::vector<std::uint8_t> MakeVolume(std::uint64_t length, const EFI_GUID &name,
                                     bool erase_polarity = true);

// Smallest attribute encoding of at least `alignment` bytes (a power of two
// up to 16 MiB).
std::uint8_t AlignmentAttributes(std::uint32_t alignment);

} // namespace fv
