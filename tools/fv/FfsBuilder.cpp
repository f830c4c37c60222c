/*
 * Builds firmware structures from the inside out: data is wrapped in sections, sections are strung
 * into a body, and the body gets a file header. A file is sealed last, because its size and
 * checksums are taken from the finished bytes; code that changes a built file has to seal it
 * again. An empty volume is laid out by the same means, its extended header being the body of an
 * ordinary pad file.
 */
#include "FfsBuilder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Checksums.h"
#include "FfsFormat.h"
#include "Guid.h"
#include "LittleEndian.h"
#include "Lzma.h"
#include "Utf16.h"

namespace fv {
namespace {

void PutLittle(std::uint8_t *at, std::uint64_t value, unsigned bytes) {
  le::Write(std::span(at, bytes), value);
}

void PutGuid(std::uint8_t *at, const EFI_GUID &guid) {
  const std::array<std::uint8_t, 16> bytes = pei::GuidToBytes(guid);
  std::copy(bytes.begin(), bytes.end(), at);
}

// Exactly three bytes: the section type and the file state sit right behind their 24-bit sizes and
// must not be overwritten.
void PutU24(std::uint8_t *at, std::uint32_t value) {
  PutLittle(at, value, 3);
}

} // namespace

std::vector<std::uint8_t> MakeSection(std::uint8_t type, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  const std::uint64_t small = format::kSectionHeaderSize + data.size();
  // 0xFFFFFF is the mark of the large form, so it cannot be a small size. Data of 0xFFFFFA bytes
  // makes a small section of 0xFFFFFE; one byte more takes the 8-byte header and states 0x1000003.
  if (small < format::kSectionSizeInExtension) {
    out.resize(format::kSectionHeaderSize);
    PutU24(out.data(), static_cast<std::uint32_t>(small));
  } else {
    out.resize(format::kLargeSectionHeaderSize);
    PutU24(out.data(), format::kSectionSizeInExtension);
    PutLittle(out.data() + 4, format::kLargeSectionHeaderSize + data.size(), 4);
  }
  out[3] = type;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void AppendSection(std::vector<std::uint8_t> &body, std::span<const std::uint8_t> section) {
  body.resize(format::AlignUp(body.size(), format::kSectionAlignment));
  body.insert(body.end(), section.begin(), section.end());
}

void AppendAlignedSection(std::vector<std::uint8_t> &body, std::uint8_t type,
                          std::span<const std::uint8_t> data, std::uint32_t alignment) {
  constexpr std::uint64_t kHeader = format::kSectionHeaderSize;
  const std::uint64_t next = format::AlignUp(body.size(), format::kSectionAlignment);
  if (alignment > kHeader && (next + kHeader) % alignment != 0) {
    // Room is kept for two headers, the RAW section's and the new section's own. With an empty
    // body and alignment 32, header_at is 32 - 4 = 28, the RAW section holds 24 zeros and fills
    // bytes 0 to 27, and the data starts at 32.
    const std::uint64_t header_at = format::AlignUp(next + 2 * kHeader, alignment) - kHeader;
    const std::vector<std::uint8_t> pad(header_at - next - kHeader, 0);
    AppendSection(body, MakeSection(format::kSectionRaw, pad));
  }
  AppendSection(body, MakeSection(type, data));
}

std::vector<std::uint8_t> Utf16Z(std::u16string_view text) {
  return utf16::ToBytesZ(text);
}

std::vector<std::uint8_t> VersionData(std::uint16_t build_number, std::u16string_view text) {
  std::vector<std::uint8_t> out;
  le::Append(out, build_number, 2);
  const auto string = Utf16Z(text);
  out.insert(out.end(), string.begin(), string.end());
  return out;
}

std::uint8_t ValidFileState(bool erase_polarity) {
  // The complement is computed as an int; the cast keeps its low byte, 0x07 becoming 0xF8.
  return erase_polarity ? static_cast<std::uint8_t>(~format::kStateValidFile)
                        : format::kStateValidFile;
}

bool SealFile(std::span<std::uint8_t> file) {
  if (file.size() < format::kFileHeaderSize)
    return false;
  const bool large = file[format::kFileAttributesOffset] & format::kAttribLargeFile;
  const std::uint64_t header = large ? format::kLargeFileHeaderSize : format::kFileHeaderSize;
  // Refused before anything is written. The header is not switched to the large form here, since
  // that would shift the data by 8 bytes.
  if (file.size() < header || (!large && file.size() > format::kMaxSmallFileSize))
    return false;
  if (large) {
    PutU24(file.data() + format::kFileSizeOffset, 0);
    PutLittle(file.data() + format::kFileExtendedSizeOffset, file.size(), 8);
  } else {
    PutU24(file.data() + format::kFileSizeOffset, static_cast<std::uint32_t>(file.size()));
  }
  // The sizes must be in place by now, as the header sum covers them. The sum takes State and the
  // file checksum as zero, so neither the next store nor a later change of State spoils it.
  file[format::kFileHeaderChecksumOffset] = FileHeaderChecksum(file.first(header));
  file[format::kFileChecksumOffset] =
      FileDataChecksum(file[format::kFileAttributesOffset], file.subspan(header));
  return true;
}

std::vector<std::uint8_t> MakeFile(const EFI_GUID &name, std::uint8_t type, std::uint8_t attributes,
                                   std::span<const std::uint8_t> body, bool erase_polarity) {
  // The largest body under a small header is 0xFFFFE7 bytes, which makes a file of 0xFFFFFF.
  const bool large = format::kFileHeaderSize + body.size() > format::kMaxSmallFileSize;
  if (large)
    attributes |= format::kAttribLargeFile;
  const std::uint64_t header = large ? format::kLargeFileHeaderSize : format::kFileHeaderSize;
  std::vector<std::uint8_t> out(header);
  PutGuid(out.data(), name);
  out[format::kFileTypeOffset] = type;
  out[format::kFileAttributesOffset] = attributes;
  out[format::kFileStateOffset] = ValidFileState(erase_polarity);
  out.insert(out.end(), body.begin(), body.end());
  SealFile(out);
  return out;
}

std::vector<std::uint8_t> MakePadFile(std::uint64_t size, bool erase_polarity) {
  EFI_GUID all_ones;
  std::memset(&all_ones, 0xFF, sizeof all_ones);
  // A `size` under 24 would wrap this unsigned subtraction to a huge length, so callers must ask
  // for at least a header.
  const std::vector<std::uint8_t> body(size - format::kFileHeaderSize,
                                       erase_polarity ? 0xFF : 0x00);
  return MakeFile(all_ones, format::kFileTypePad, 0, body, erase_polarity);
}

std::optional<std::vector<std::uint8_t>> MakeLzmaSection(std::span<const std::uint8_t> content) {
  LzmaResult packed = EncodeLzma(content);
  if (!packed.bytes)
    return std::nullopt;
  std::vector<std::uint8_t> fields(format::kGuidedHeaderFields);
  PutGuid(fields.data(), format::kLzmaSectionGuid);
  // Counted from the start of the section: 4 bytes of small header and 20 of fields put the packed
  // data at 24.
  const std::uint64_t data_offset = format::kSectionHeaderSize + format::kGuidedHeaderFields;
  PutLittle(fields.data() + 16, data_offset, 2);
  PutLittle(fields.data() + 18, format::kGuidedProcessingRequired, 2);
  fields.insert(fields.end(), packed.bytes->begin(), packed.bytes->end());
  return MakeSection(format::kSectionGuidDefined, fields);
}

std::vector<std::uint8_t> MakeVolume(std::uint64_t length, const EFI_GUID &name,
                                     bool erase_polarity) {
  constexpr std::uint32_t kBlock = 0x1000;
  constexpr std::uint16_t kHeaderLength = format::kBlockMapOffset + 16;
  const std::uint8_t erased = erase_polarity ? 0xFF : 0x00;
  std::vector<std::uint8_t> v(length, erased);
  // Clears the header out of the erased fill, so that fields not set below, the closing block map
  // entry and the checksum field are zero when the sum is taken.
  std::fill(v.begin(), v.begin() + kHeaderLength, 0);
  PutGuid(v.data() + format::kFileSystemGuidOffset, format::kFileSystem2Guid);
  PutLittle(v.data() + format::kVolumeLengthOffset, length, 8);
  PutLittle(v.data() + format::kSignatureOffset, format::kVolumeSignature, 4);
  // Read, write, lock and status capabilities as a platform's volumes
  // have them, memory-mapped, 128-byte aligned.
  PutLittle(v.data() + format::kAttributesOffset,
            0x0007F6FF | (erase_polarity ? format::kErasePolarity : 0), 4);
  PutLittle(v.data() + format::kHeaderLengthOffset, kHeaderLength, 2);
  // The extended header is the body of the pad file placed right behind the volume header: 72 + 24
  // = 96.
  PutLittle(v.data() + format::kExtHeaderOffsetOffset, kHeaderLength + format::kFileHeaderSize, 2);
  v[format::kRevisionOffset] = 2;
  PutLittle(v.data() + format::kBlockMapOffset, length / kBlock, 4);
  PutLittle(v.data() + format::kBlockMapOffset + 4, kBlock, 4);
  PutLittle(v.data() + format::kChecksumOffset,
            VolumeHeaderChecksum(std::span(v).first(kHeaderLength)), 2);

  std::vector<std::uint8_t> ext(format::kExtHeaderMinSize);
  PutGuid(ext.data(), name);
  PutLittle(ext.data() + 16, format::kExtHeaderMinSize, 4);
  EFI_GUID all_ones;
  std::memset(&all_ones, 0xFF, sizeof all_ones);
  const std::vector<std::uint8_t> pad =
      MakeFile(all_ones, format::kFileTypePad, 0, ext, erase_polarity);
  std::copy(pad.begin(), pad.end(), v.begin() + kHeaderLength);
  return v;
}

// Tries the encodings from the smallest alignment up, first the plain field, then the one counting
// from 128 KiB. A request for 4 KiB gives field 5, or 0x28; 8 KiB has no encoding of its own and
// gets 32 KiB, 0x30; 256 KiB gives 0x0A.
std::uint8_t AlignmentAttributes(std::uint32_t alignment) {
  for (std::uint8_t field = 0; field < 8; ++field) {
    const std::uint8_t attributes = static_cast<std::uint8_t>(field << 3);
    if (format::FileAlignment(attributes) >= alignment)
      return attributes;
  }
  for (std::uint8_t field = 0; field < 8; ++field) {
    const std::uint8_t attributes =
        static_cast<std::uint8_t>(field << 3 | format::kAttribDataAlignment2);
    if (format::FileAlignment(attributes) >= alignment)
      return attributes;
  }
  return 0x3F; // 16 MiB, the most there is
}

} // namespace fv
