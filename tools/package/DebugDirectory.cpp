/*
 * Finds the one CodeView record that names the given file by a byte search, checks the debug entry
 * right in front of it against the section table, then writes that entry's RVA and size into the
 * optional header. The checksum comes last, since it covers the header bytes just changed. The
 * image is changed in place, but each refusal returns before the first write, so a returned
 * message means the bytes are as they were.
 */
#include "DebugDirectory.h"

#include <algorithm>

#include <fmt/format.h>

#include "ByteView.h"
#include "LittleEndian.h"
#include "PeHeaders.h"

namespace package {
namespace {

constexpr std::uint32_t kDebugDirectoryIndex = 6;
constexpr std::uint64_t kDebugEntrySize = 28;
constexpr std::uint32_t kDebugTypeCodeView = 2;
constexpr std::uint32_t kNb10 = 0x3031424E; // "NB10"
constexpr std::uint64_t kNb10HeaderSize = 16;
// In the PE32 optional header.
constexpr std::uint64_t kChecksumOffset = 64;
constexpr std::uint64_t kDataDirectoriesOffset = 96;

// The file offset of an RVA, through the section that holds it.
std::optional<std::uint64_t> FileOffset(const pe::PeHeaders &headers, std::uint64_t rva,
                                        std::uint64_t length) {
  for (const pe::SectionHeader &s : headers.sections) {
    // Only bytes both stored in the file and mapped count: with a raw size of 0x200 and a virtual
    // size of 0x180, the last 0x80 bytes in the file have no RVA.
    const std::uint64_t size = std::min(s.raw_size, s.virtual_size);
    if (rva >= s.rva && rva + length <= std::uint64_t{s.rva} + size)
      return s.raw_offset + (rva - s.rva);
  }
  return std::nullopt;
}

} // namespace

// For "a.dll" the record is 16 + 5 + 1 = 22 bytes. PointAtDebugDirectory searches for these exact
// bytes, so a record with a nonzero field would not be found.
std::vector<std::uint8_t> CodeViewRecord(const std::string &debug_file) {
  std::vector<std::uint8_t> record;
  le::Append(record, kNb10, 4);
  for (int field = 0; field < 3; ++field) // offset, signature, age
    le::Append(record, 0, 4);
  record.insert(record.end(), debug_file.begin(), debug_file.end());
  record.push_back(0);
  return record;
}

std::uint32_t PeChecksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < image.size(); i += 2) {
    // Skipping the field's two words makes the result independent of the old checksum. The offset
    // must be even, as i takes even values only.
    if (i == checksum_offset || i == checksum_offset + 2)
      continue;
    // An odd last byte counts as a word whose high byte is zero.
    sum += image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
    // The carry goes back in at the low end: 0xFFFF + 2 = 0x10001 becomes 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + image.size());
}

std::optional<std::string> PointAtDebugDirectory(std::vector<std::uint8_t> &image,
                                                 const std::string &debug_file) {
  const pe::PeHeadersRead read = pe::ReadPeHeaders(image);
  if (!read.headers)
    return "not a PE32 image it can read";
  const pe::PeHeaders &headers = *read.headers;
  if (headers.directories.size() <= kDebugDirectoryIndex)
    return "the optional header has no debug directory entry";
  const std::vector<std::uint8_t> record = CodeViewRecord(debug_file);
  // The magic at the front and the NUL at the end are part of the match, so a longer name that
  // merely contains debug_file does not match.
  const auto found = std::search(image.begin(), image.end(), record.begin(), record.end());
  if (found == image.end())
    return fmt::format("no CodeView record naming {} in the image", debug_file);
  if (std::search(found + 1, image.end(), record.begin(), record.end()) != image.end())
    return fmt::format("two CodeView records naming {}", debug_file);
  const std::uint64_t record_offset = static_cast<std::uint64_t>(found - image.begin());
  // Without this test the subtraction below would wrap for a record near the start of the file.
  if (record_offset < kDebugEntrySize)
    return "the CodeView record has no debug directory entry before it";
  // The entry lies right before its record, and every field must say so.
  const std::uint64_t entry_offset = record_offset - kDebugEntrySize;
  const pe::ByteView view(image);
  std::optional<std::uint32_t> entry_rva;
  for (const pe::SectionHeader &s : headers.sections) {
    // Entry and record must both fit in one section. With an RVA of 0x2000 and a raw offset of
    // 0x1000, an entry at 0x1100 gets RVA 0x2100 and its record 0x211C.
    if (entry_offset >= s.raw_offset &&
        entry_offset + kDebugEntrySize + record.size() <=
            std::uint64_t{s.raw_offset} + std::min(s.raw_size, s.virtual_size))
      entry_rva = static_cast<std::uint32_t>(s.rva + (entry_offset - s.raw_offset));
  }
  if (!entry_rva)
    return "the debug directory entry does not lie in a section";
  const std::uint32_t record_rva = *entry_rva + kDebugEntrySize;
  const std::uint32_t type = *view.U32(entry_offset + 12), size = *view.U32(entry_offset + 16),
                      rva = *view.U32(entry_offset + 20), offset = *view.U32(entry_offset + 24);
  // An RVA outside the sections gives no file offset, which compares unequal to record_offset and
  // so is refused too.
  if (type != kDebugTypeCodeView || size != record.size() || rva != record_rva ||
      offset != record_offset || FileOffset(headers, rva, size) != record_offset) {
    return fmt::format("the debug directory entry before the record says type {}, {} bytes at "
                       "RVA 0x{:X}, file offset 0x{:X}; the record is {} bytes at RVA 0x{:X}, "
                       "file offset 0x{:X}",
                       type, size, rva, offset, record.size(), record_rva, record_offset);
  }
  // Skips the 4-byte signature and the 20-byte file header: a pe_offset of 0x80 puts the optional
  // header at 0x98 and the debug slot at 0x98 + 0x60 + 0x30 = 0x128.
  const std::uint64_t optional_header = std::uint64_t{headers.pe_offset} + 4 + 20;
  const std::uint64_t directory =
      optional_header + kDataDirectoriesOffset + 8 * std::uint64_t{kDebugDirectoryIndex};
  le::Write(std::span(image).subspan(directory, 4), *entry_rva);
  le::Write(std::span(image).subspan(directory + 4, 4), kDebugEntrySize);
  const std::uint64_t checksum = optional_header + kChecksumOffset;
  le::Write(std::span(image).subspan(checksum, 4), PeChecksum(image, checksum));
  return std::nullopt;
}

} // namespace package
