/*
 * Parses PE32 or TE headers into one common structure, with ReadImageHeaders choosing the parser
 * by the first two bytes and both parsers sharing ReadSectionTable. Range checks come before the
 * reads they cover, which is why the optional results are dereferenced without a test. The first
 * failed check ends the parse with one finding and no headers, so a caller gets either a full set
 * or a reason.
 */
#include "PeHeaders.h"

#include <algorithm>

#include <fmt/format.h>

#include "ByteView.h"
#include "LittleEndian.h"
#include "PeFormat.h"

namespace pe {
namespace {

// The name field is 8 bytes and has no NUL when all are used. Other bytes print as hex, so 2E 61
// 0A gives .a\x0a; the backslash is escaped too, so that a name spelling out \x0a cannot look the
// same.
std::string PrintableName(std::span<const std::uint8_t> raw) {
  std::string name;
  for (std::uint8_t c : raw) {
    if (c == 0)
      break;
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("\\x{:02x}", c);
    }
  }
  return name;
}

// Leaves headers unset, which is how callers recognize a refusal.
PeHeadersRead Refuse(CheckName check, std::string message) {
  PeHeadersRead read;
  read.findings.push_back({check, std::move(message)});
  return read;
}

// Callers have checked that the table is inside the file.
void ReadSectionTable(const ByteView &view, std::uint64_t table, std::uint64_t count,
                      PeHeaders &h) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Bytes 24 to 35 of each header, on COFF relocations and line numbers, are not read.
    // raw_offset is kept as the header states it, even for a TE image, where raw_shift is still to
    // be applied.
    const std::uint64_t at = table + i * pe::kSectionHeaderSize;
    SectionHeader s;
    s.name = PrintableName(*view.Bytes(at, 8));
    s.virtual_size = *view.U32(at + 8);
    s.rva = *view.U32(at + 12);
    s.raw_size = *view.U32(at + 16);
    s.raw_offset = *view.U32(at + 20);
    s.characteristics = *view.U32(at + 36);
    h.sections.push_back(std::move(s));
  }
}

} // namespace

// A TE header has no SizeOfImage, so the extent is the furthest section end, or the headers' end
// if that is larger. A last section at 0x1000 with 0x234 bytes gives 0x1234, not rounded up to an
// alignment.
std::uint64_t PeHeaders::ImageExtent() const {
  if (!te)
    return size_of_image;
  std::uint64_t end = size_of_headers;
  for (const SectionHeader &s : sections)
    end = std::max(end, std::uint64_t{s.rva} + s.virtual_size);
  return end;
}

PeHeadersRead ReadImageHeaders(std::span<const std::uint8_t> file) {
  // A file too short to hold a magic also goes to ReadPeHeaders, which reports it under
  // dos-header.
  const auto magic = ByteView(file).U16(0);
  if (magic && *magic == pe::kTeMagic)
    return ReadTeHeaders(file);
  return ReadPeHeaders(file);
}

PeHeadersRead ReadTeHeaders(std::span<const std::uint8_t> file) {
  const ByteView view(file);
  // This one check covers the fixed-offset reads below: the last of them, the debug directory's
  // size, ends at byte 40.
  if (!view.Contains(0, pe::kTeHeaderSize)) {
    return Refuse("te-header",
                  fmt::format("file of {} bytes is too short for a TE header", view.size()));
  }
  if (auto magic = *view.U16(0); magic != pe::kTeMagic) {
    return Refuse("te-header", fmt::format("no VZ signature (found 0x{:04X})", magic));
  }
  PeHeaders h;
  h.te = true;
  h.machine = *view.U16(2);
  const std::uint8_t number_of_sections = file[4];
  h.subsystem = file[5];
  h.stripped_size = *view.U16(6);
  h.entry_point = *view.U32(8);
  // The field is 64 bits wide; it is read whole so that a base above 4 GiB is refused rather than
  // cut down to its low half.
  const std::uint64_t image_base = le::Read(*view.Bytes(pe::kTeImageBaseOffset, 8));
  if (image_base > 0xFFFFFFFFull) {
    return Refuse("te-header",
                  fmt::format("ImageBase 0x{:X} does not fit an IA-32 image", image_base));
  }
  h.image_base = static_cast<std::uint32_t>(image_base);
  if (h.stripped_size < pe::kTeHeaderSize) {
    return Refuse("te-header",
                  fmt::format("StrippedSize 0x{:X} is smaller than the TE header it was replaced "
                              "by",
                              h.stripped_size));
  }
  // Zero or negative, hence the signed type. A StrippedSize of 0x200 gives 40 - 512 = -472, so
  // data with a stated raw offset of 1024 lies at 552 in the file.
  h.raw_shift = static_cast<std::int64_t>(pe::kTeHeaderSize) - h.stripped_size;
  // The two directories a TE header keeps, at the indices a PE gives them.
  h.directories.resize(pe::kDebugDirectory + 1);
  h.directories[pe::kBaseRelocationDirectory] = {*view.U32(pe::kTeDirectoriesOffset),
                                                 *view.U32(pe::kTeDirectoriesOffset + 4)};
  h.directories[pe::kDebugDirectory] = {*view.U32(pe::kTeDirectoriesOffset + 8),
                                        *view.U32(pe::kTeDirectoriesOffset + 12)};
  if (number_of_sections == 0) {
    return Refuse("section-table", "the image has no sections");
  }
  if (!view.Contains(pe::kTeHeaderSize, number_of_sections * pe::kSectionHeaderSize)) {
    return Refuse("section-table",
                  fmt::format("{} section headers at 0x{:X} run past the end of the file",
                              number_of_sections, pe::kTeHeaderSize));
  }
  ReadSectionTable(view, pe::kTeHeaderSize, number_of_sections, h);
  // In the loaded image the TE header ends where the PE headers it
  // replaced did, and the section table follows it.
  h.size_of_headers =
      h.stripped_size + number_of_sections * static_cast<std::uint32_t>(pe::kSectionHeaderSize);
  PeHeadersRead read;
  read.headers = std::move(h);
  return read;
}

PeHeadersRead ReadPeHeaders(std::span<const std::uint8_t> file) {
  const ByteView view(file);

  auto dos_magic = view.U16(0);
  if (!view.Contains(0, pe::kDosHeaderSize) || !dos_magic) {
    return Refuse("dos-header",
                  fmt::format("file of {} bytes is too short for a DOS header", view.size()));
  }
  if (*dos_magic != pe::kDosMagic) {
    return Refuse("dos-header", fmt::format("no MZ signature (found 0x{:04X})", *dos_magic));
  }

  PeHeaders h;
  h.pe_offset = *view.U32(pe::kDosLfanewOffset);
  // Widened before adding: an e_lfanew of 0xFFFFFFFF gives 0x100000003 here, where 32 bits would
  // wrap to 3.
  const std::uint64_t file_header = std::uint64_t{h.pe_offset} + 4;
  if (!view.Contains(h.pe_offset, 4 + pe::kFileHeaderSize)) {
    return Refuse("pe-header", fmt::format("e_lfanew 0x{:X} leaves no room for the PE headers in "
                                           "a file of {} bytes",
                                           h.pe_offset, view.size()));
  }
  if (auto signature = *view.U32(h.pe_offset); signature != pe::kPeSignature) {
    return Refuse("pe-signature", fmt::format("no PE signature at e_lfanew 0x{:X} (found 0x{:08X})",
                                              h.pe_offset, signature));
  }

  h.machine = *view.U16(file_header);
  const std::uint16_t number_of_sections = *view.U16(file_header + 2);
  const std::uint16_t optional_size = *view.U16(file_header + 16);
  h.file_characteristics = *view.U16(file_header + 18);

  const std::uint64_t optional = file_header + pe::kFileHeaderSize;
  // The declared size must cover the fixed part, and the next check puts that size inside the
  // file. Together they allow the reads up to offset 92 and keep the subtraction for room from
  // wrapping.
  if (optional_size < pe::kOptionalHeaderFixedSize) {
    return Refuse("optional-header",
                  fmt::format("SizeOfOptionalHeader {} is smaller than a PE32 optional header ({})",
                              optional_size, pe::kOptionalHeaderFixedSize));
  }
  if (!view.Contains(optional, optional_size)) {
    return Refuse("optional-header",
                  fmt::format("optional header of {} bytes at 0x{:X} runs past the end of the file",
                              optional_size, optional));
  }
  // Tested before the other fields because PE32+ has a 64-bit ImageBase and a different layout, so
  // the offsets below hold for PE32 only.
  h.magic = *view.U16(optional);
  if (h.magic != pe::kPe32Magic) {
    return Refuse("pe32-magic", fmt::format("optional header magic 0x{:04X} is not PE32 (0x{:04X})",
                                            h.magic, pe::kPe32Magic));
  }
  h.entry_point = *view.U32(optional + 16);
  h.image_base = *view.U32(optional + 28);
  h.section_alignment = *view.U32(optional + 32);
  h.file_alignment = *view.U32(optional + 36);
  h.size_of_image = *view.U32(optional + 56);
  h.size_of_headers = *view.U32(optional + 60);
  h.subsystem = *view.U16(optional + 68);
  h.dll_characteristics = *view.U16(optional + 70);

  const std::uint32_t declared_directories = *view.U32(optional + 92);
  // An optional header of 224 bytes has room for (224 - 96) / 8 = 16 directories, one of 200 bytes
  // for 13.
  const std::uint64_t room =
      (optional_size - pe::kOptionalHeaderFixedSize) / pe::kDataDirectorySize;
  if (declared_directories > pe::kMaxDataDirectories || declared_directories > room) {
    return Refuse("optional-header",
                  fmt::format("NumberOfRvaAndSizes {} does not fit an optional header of {} bytes "
                              "(room for {}, at most {})",
                              declared_directories, optional_size, room, pe::kMaxDataDirectories));
  }
  // The list is as long as the declared count, not padded to 16, so users must check its size
  // before indexing, as PointAtDebugDirectory does.
  for (std::uint32_t i = 0; i < declared_directories; ++i) {
    const std::uint64_t at = optional + pe::kOptionalHeaderFixedSize + i * pe::kDataDirectorySize;
    h.directories.push_back({*view.U32(at), *view.U32(at + 4)});
  }

  // The table follows the declared optional header size, not the last directory: with the optional
  // header at 0x98 and a size of 0xE0 it starts at 0x178.
  const std::uint64_t table = optional + optional_size;
  if (number_of_sections == 0) {
    return Refuse("section-table", "the image has no sections");
  }
  if (!view.Contains(table, number_of_sections * pe::kSectionHeaderSize)) {
    return Refuse("section-table",
                  fmt::format("{} section headers at 0x{:X} run past the end of the file",
                              number_of_sections, table));
  }
  ReadSectionTable(view, table, number_of_sections, h);

  PeHeadersRead read;
  read.headers = std::move(h);
  return read;
}

} // namespace pe
