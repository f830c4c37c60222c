/*
 * Parses firmware bytes into a tree of volumes, files and sections, and records problems as
 * findings, reading on wherever the sizes still allow it. A scan finds the outer volumes and each
 * one's files are walked in order; a section may hold further sections, LZMA data or another
 * volume, which leads back to the volume reader. One Reader serves one call, and its findings,
 * counters and decoding budget are shared by every nesting level. The tree refers to the input
 * bytes, so the caller must keep them alive while using it. A lone file goes through the same file
 * reader with no volume around it.
 */
#include "FirmwareReader.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "ByteView.h"
#include "Checksums.h"
#include "Depex.h"
#include "FfsFormat.h"
#include "FfsNames.h"
#include "Guid.h"
#include "LittleEndian.h"
#include "Lzma.h"
#include "Utf16.h"
#include "VariableStoreFormat.h"

namespace fv {
namespace {

// Callers have checked that the 16 bytes are there.
EFI_GUID GuidAt(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return pei::GuidFromBytes(bytes.subspan(static_cast<std::size_t>(at)).first<16>());
}

// The caller must have checked that 8 bytes are there: the optional is dereferenced untested.
std::uint64_t U64At(const pe::ByteView &view, std::uint64_t at) {
  return le::Read(*view.Bytes(at, 8));
}

// File and section sizes take three bytes, lowest first: 34 12 00 reads as 0x1234.
std::uint32_t U24At(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(le::Read(bytes.subspan(static_cast<std::size_t>(at), 3)));
}

// The highest state bit set is the file's state, as the core reads it
// (the bits as written with erase polarity 0).
std::uint8_t HighestStateBit(std::uint8_t state) {
  // Tests from bit 7 down: 0x07 fails for 0x80 to 0x08 and stops at 0x04. With no bit set the mask
  // shifts out to 0, which is no state at all.
  std::uint8_t highest = 0x80;
  while (highest != 0 && !(state & highest))
    highest >>= 1;
  return highest;
}

// Expects the bits uninverted, so a byte from a volume of erase polarity 1 must be complemented
// first. A file marked for update still counts as valid, since it stays live until its replacement
// is complete.
bool ValidState(std::uint8_t bits) {
  const std::uint8_t highest = HighestStateBit(bits);
  return highest == format::kStateDataValid || highest == format::kStateMarkedForUpdate;
}

// Relies on the numeric order of the file types. RAW and pad files lie outside the range, so their
// contents are not parsed.
bool HoldsSections(std::uint8_t type) {
  return type >= format::kFileTypeFreeform && type <= format::kFileTypeMmStandaloneCore;
}

// The limits hold for the whole input, so one instance must read all of it: the counters carry
// over from volume to volume and into each nested level.
class Reader {
public:
  explicit Reader(const ReadLimits &limits) : limits_(limits) {}

  pe::FindingList findings;

  // The offset counts from the start of the buffer, and the text is the path put before each
  // finding. Nothing is returned when the header or length is unusable, so the caller cannot step
  // over the volume.
  std::optional<Volume> ReadVolume(std::span<const std::uint8_t> buffer, std::uint64_t at,
                                   const std::string &where, unsigned depth);
  // Nothing when the header is unusable, so the files after it cannot be
  // found.
  std::optional<File> ReadFile(std::span<const std::uint8_t> volume, std::uint64_t at,
                               bool erase_polarity, bool placed, const std::string &where,
                               unsigned depth);

private:
  void ReadFiles(Volume &volume, const std::string &where, unsigned depth);
  std::vector<Section> ReadSections(std::span<const std::uint8_t> area, const std::string &where,
                                    unsigned depth);
  void ReadGuided(Section &s, std::span<const std::uint8_t> section, const std::string &where,
                  unsigned depth);
  void ReadLeaf(Section &s, const std::string &where, unsigned depth);
  void ReportLoneSurrogates(const utf16::Decoded &text, pe::CheckName check,
                            const std::string &where, const char *what) {
    if (text.lone_surrogates != 0) {
      findings.Add(check, fmt::format("{}: {} holds {} UTF-16 surrogate{} without its partner "
                                      "(the first at character {}), shown as U+FFFD",
                                      where, what, text.lone_surrogates,
                                      text.lone_surrogates == 1 ? "" : "s", *text.first_lone));
    }
  }
  // Counts one more file or section; at the limit, a finding and false.
  bool WithinLimit(std::uint64_t &count, std::uint64_t limit, const char *what,
                   const std::string &where) {
    if (count < limit) {
      ++count;
      return true;
    }
    // Each later holder with something left to read gets here again, so one exhausted limit can
    // give several findings, each naming a place where reading stopped.
    findings.Add("read-limit", fmt::format("{}: more than {} {} in the image, the most read; the "
                                           "rest of them here are not read",
                                           where, limit, what));
    return false;
  }
  bool WithinDepth(unsigned depth, const std::string &where) {
    if (depth <= limits_.max_depth)
      return true;
    findings.Add("nesting-depth", fmt::format("{}: nested {} deep, more than the {} levels read",
                                              where, depth, limits_.max_depth));
    return false;
  }

  ReadLimits limits_;
  // Bytes decoded from LZMA sections so far. It must not pass limits_.total_decoded, or the
  // unsigned subtraction in ReadGuided would wrap to a huge budget.
  std::uint64_t decoded_total_ = 0;
  std::uint64_t files_ = 0, sections_ = 0, depex_opcodes_ = 0;
};

std::optional<Volume> Reader::ReadVolume(std::span<const std::uint8_t> buffer, std::uint64_t at,
                                         const std::string &where, unsigned depth) {
  const pe::ByteView view(buffer);
  const std::string here = fmt::format("{}volume at 0x{:X}", where, at);
  // Has to come first: the fixed header fields below are dereferenced without a test of their own.
  if (!view.Contains(at, format::kVolumeHeaderSize)) {
    findings.Add("fv-header",
                 fmt::format("{}: cut off after 0x{:X} of its 0x{:X} header bytes", here,
                             view.size() - std::min(at, view.size()), format::kVolumeHeaderSize));
    return std::nullopt;
  }
  if (*view.U32(at + format::kSignatureOffset) != format::kVolumeSignature) {
    findings.Add("fv-header", fmt::format("{}: no _FVH signature", here));
    return std::nullopt;
  }
  Volume v;
  v.offset = at;
  v.length = U64At(view, at + format::kVolumeLengthOffset);
  v.file_system = GuidAt(buffer, at + format::kFileSystemGuidOffset);
  v.attributes = *view.U32(at + format::kAttributesOffset);
  v.header_length = *view.U16(at + format::kHeaderLengthOffset);
  v.erase_polarity = (v.attributes & format::kErasePolarity) != 0;
  const std::uint64_t room = view.size() - at;
  // At least one 8-byte block map entry must fit, and the checksum adds up 16-bit words, so an odd
  // length cannot be summed.
  if (v.header_length < format::kBlockMapOffset + 8 || v.header_length % 2 != 0) {
    findings.Add("fv-header",
                 fmt::format("{}: HeaderLength 0x{:X} leaves no room for the block map", here,
                             v.header_length));
    return std::nullopt;
  }
  // This bounds the header as well: HeaderLength is at most FvLength, which is at most the room
  // left, so both spans taken below stay inside the buffer.
  if (v.length < v.header_length || v.length > room) {
    findings.Add("fv-length", fmt::format("{}: FvLength 0x{:X} does not fit between its header "
                                          "(0x{:X} bytes) and the 0x{:X} bytes that hold it",
                                          here, v.length, v.header_length, room));
    return std::nullopt;
  }
  v.bytes = buffer.subspan(at, v.length);
  const auto header = v.bytes.first(v.header_length);
  const std::uint16_t stored = *view.U16(at + format::kChecksumOffset);
  // A wrong checksum is only reported. Reading can go on because the lengths were already held
  // against the buffer.
  if (const std::uint16_t expected = VolumeHeaderChecksum(header); stored != expected) {
    findings.Add("fv-checksum", fmt::format("{}: header checksum 0x{:04X}, should be 0x{:04X}",
                                            here, stored, expected));
  }

  // The view ends with the header, so a block map without its terminator stops there instead of
  // taking file bytes for entries.
  const pe::ByteView hv(header);
  // The sum is kept exact: entries may add up past 2^64.
  std::uint64_t covered = 0;
  bool past_2_64 = false, terminated = false;
  for (std::uint64_t e = format::kBlockMapOffset; hv.Contains(e, 8); e += 8) {
    const std::uint32_t blocks = *hv.U32(e), length = *hv.U32(e + 4);
    if (blocks == 0 && length == 0) {
      terminated = true;
      break;
    }
    // Widening one factor keeps the product of two 32-bit numbers exact, and the |= remembers a
    // wrap from an earlier entry. One entry of 0x40 blocks of 0x1000 bytes covers 0x40000, which
    // must then be FvLength.
    past_2_64 |= __builtin_add_overflow(covered, std::uint64_t{blocks} * length, &covered);
  }
  if (!terminated) {
    findings.Add("fv-block-map", fmt::format("{}: the block map has no terminating entry", here));
  } else if (past_2_64) {
    findings.Add("fv-block-map", fmt::format("{}: the block map covers more than 2^64 bytes, "
                                             "FvLength is 0x{:X}",
                                             here, v.length));
  } else if (covered != v.length) {
    findings.Add("fv-block-map", fmt::format("{}: the block map covers 0x{:X} bytes, FvLength "
                                             "is 0x{:X}",
                                             here, covered, v.length));
  }

  v.ffs = pei::SameGuid(v.file_system, format::kFileSystem2Guid) ||
          pei::SameGuid(v.file_system, format::kFileSystem3Guid);
  v.files_offset = format::AlignUp(v.header_length, format::kFileAlignment);
  const pe::ByteView vv(v.bytes);
  // Offset 0 means there is no extended header. Its 32-bit size follows the 16-byte name: at 0x60
  // with size 0x14 it ends at 0x74, and the files start at the next multiple of 8, 0x78. If the
  // bounds fail, the volume stays unnamed and its files are read from right behind the plain
  // header.
  if (const std::uint16_t ext = *vv.U16(format::kExtHeaderOffsetOffset); ext != 0) {
    const auto size = vv.U32(std::uint64_t{ext} + 16);
    if (ext < v.header_length || !size || *size < format::kExtHeaderMinSize ||
        !vv.Contains(ext, *size)) {
      findings.Add("fv-ext-header",
                   fmt::format("{}: the extended header at 0x{:X} ({} bytes) is not inside the "
                               "volume after its header",
                               here, ext, size ? fmt::format("0x{:X}", *size) : "cut off"));
    } else {
      v.name = GuidAt(v.bytes, ext);
      v.files_offset = format::AlignUp(ext + *size, format::kFileAlignment);
    }
  }
  // Means no free space. ReadFiles lowers it when it meets erased bytes where a file header would
  // be; volumes that hold no FFS files keep this value.
  v.free_offset = v.length;
  if (v.ffs)
    ReadFiles(v, here, depth);
  else if (pei::SameGuid(v.file_system, varstore::kNvDataVolumeGuid))
    v.variable_store = ReadVariableStore(v.bytes, v.header_length, here, findings);
  return v;
}

void Reader::ReadFiles(Volume &v, const std::string &where, unsigned depth) {
  const std::uint8_t erased = v.Erased();
  std::set<std::array<std::uint8_t, 16>> names;
  std::uint64_t at = v.files_offset;
  while (at < v.length) {
    const std::uint64_t left = v.length - at;
    const auto next = v.bytes.subspan(at, std::min<std::uint64_t>(left, format::kFileHeaderSize));
    // An erased stretch in place of a header ends the list of files. Near the end of the volume
    // the stretch is shorter than a header, and an erased tail like that counts as free space too.
    if (std::all_of(next.begin(), next.end(), [&](std::uint8_t b) { return b == erased; })) {
      v.free_offset = at;
      const auto rest = v.bytes.subspan(at);
      const auto dirty =
          std::find_if(rest.begin(), rest.end(), [&](std::uint8_t b) { return b != erased; });
      // Nothing behind this point is read as a file, so a stray byte here may be a file the walk
      // cannot reach; it is reported with its offset in the volume.
      if (dirty != rest.end()) {
        findings.Add("fv-free-space",
                     fmt::format("{}: byte 0x{:02X} at 0x{:X} in the free space from 0x{:X} is "
                                 "not erased",
                                 where, *dirty, at + (dirty - rest.begin()), at));
      }
      return;
    }
    if (left < format::kFileHeaderSize) {
      findings.Add("ffs-header", fmt::format("{}: the 0x{:X} bytes at 0x{:X} are neither erased "
                                             "nor a whole file header",
                                             where, left, at));
      return;
    }
    if (!WithinLimit(files_, limits_.max_files, "files", where))
      return;
    std::optional<File> file = ReadFile(v.bytes, at, v.erase_polarity, true, where, depth);
    // Without a usable size the start of the next file is unknown. The files read so far stay in
    // the volume, and free_offset stays at its end.
    if (!file)
      return;
    if (file->header_size == format::kLargeFileHeaderSize &&
        !pei::SameGuid(v.file_system, format::kFileSystem3Guid)) {
      findings.Add("ffs-large-file",
                   fmt::format("{}: file {} at 0x{:X} has the large-file header, which only the "
                               "firmware file system 3 knows",
                               where, pei::FormatGuid(file->name), at));
    }
    // Pad files commonly share one name, and a deleted file may have the name of the one that
    // replaced it, so neither counts as a duplicate.
    if (file->type != format::kFileTypePad && !file->deleted) {
      const std::array<std::uint8_t, 16> key = pei::GuidToBytes(file->name);
      if (!names.insert(key).second) {
        findings.Add("ffs-duplicate", fmt::format("{}: a second file named {} at 0x{:X}", where,
                                                  pei::FormatGuid(file->name), at));
      }
    }
    // ReadFile returns no file smaller than its header, so this moves forward each time. A file at
    // 0x48 of 0x35 bytes ends at 0x7D and the next one starts at 0x80. Rounding past the end of
    // the volume just ends the loop.
    at = format::AlignUp(at + file->size, format::kFileAlignment);
    v.files.push_back(std::move(*file));
  }
}

// The caller must have checked that a plain file header fits at the offset, as both callers do. A
// file that is not placed skips the alignment check, because its offset in a lone buffer says
// nothing about where it will land. Problems other than an unusable size become findings, and the
// file is still returned.
std::optional<File> Reader::ReadFile(std::span<const std::uint8_t> volume, std::uint64_t at,
                                     bool erase_polarity, bool placed, const std::string &where,
                                     unsigned depth) {
  const pe::ByteView view(volume);
  File f;
  f.offset = at;
  f.name = GuidAt(volume, at);
  f.type = volume[at + format::kFileTypeOffset];
  f.attributes = volume[at + format::kFileAttributesOffset];
  f.state = volume[at + format::kFileStateOffset];
  f.header_size = format::kFileHeaderSize;
  f.size = U24At(volume, at + format::kFileSizeOffset);
  const std::string here = fmt::format("{}{}file {} at 0x{:X}", where, where.empty() ? "" : " / ",
                                       pei::FormatGuid(f.name), at);
  // The 64-bit size behind the plain header replaces the 24-bit one, so the longer header has to
  // be checked before it is read.
  if (f.attributes & format::kAttribLargeFile) {
    f.header_size = format::kLargeFileHeaderSize;
    if (!view.Contains(at, f.header_size)) {
      findings.Add("ffs-header", fmt::format("{}: the large-file header is cut off", here));
      return std::nullopt;
    }
    f.size = U64At(view, at + format::kFileExtendedSizeOffset);
  }
  const std::uint64_t left = view.size() - at;
  if (f.size < f.header_size) {
    findings.Add("ffs-size", fmt::format("{}: size 0x{:X} is smaller than its 0x{:X}-byte header",
                                         here, f.size, f.header_size));
    return std::nullopt;
  }
  if (f.size > left) {
    findings.Add("ffs-size", fmt::format("{}: size 0x{:X} runs past the end of what holds it "
                                         "(0x{:X} bytes left)",
                                         here, f.size, left));
    return std::nullopt;
  }
  f.bytes = volume.subspan(at, f.size);
  const std::uint8_t stored_header = f.bytes[format::kFileHeaderChecksumOffset];
  if (const std::uint8_t expected = FileHeaderChecksum(f.bytes.first(f.header_size));
      stored_header != expected) {
    findings.Add("ffs-header-checksum", fmt::format("{}: header checksum 0x{:02X}, should be "
                                                    "0x{:02X}",
                                                    here, stored_header, expected));
  }

  // Erase polarity 1 stores the state inverted: a valid file's 0xF8 is complemented to 0x07, whose
  // highest bit 0x04 says the data is valid. Each state adds a bit to the ones before it, so only
  // the highest counts.
  const std::uint8_t highest =
      HighestStateBit(erase_polarity ? static_cast<std::uint8_t>(~f.state) : f.state);
  f.deleted = highest == format::kStateDeleted;
  // A deleted file is kept for its size and place, so the walk can step over it. Its state needs
  // no finding, its file checksum and alignment are not checked, and its sections stay empty.
  if (f.deleted)
    return f;
  if (highest != format::kStateDataValid && highest != format::kStateMarkedForUpdate) {
    findings.Add("ffs-state", fmt::format("{}: state 0x{:02X} is neither a valid nor a deleted "
                                          "file",
                                          here, f.state));
  }

  const std::uint8_t stored_file = f.bytes[format::kFileChecksumOffset];
  if (const std::uint8_t expected = FileDataChecksum(f.attributes, f.data());
      stored_file != expected) {
    findings.Add(
        "ffs-file-checksum",
        fmt::format("{}: file checksum 0x{:02X}, should be 0x{:02X}{}", here, stored_file, expected,
                    f.attributes & format::kAttribChecksum ? ""
                                                           : " (the checksum attribute is clear)"));
  }
  f.alignment = format::FileAlignment(f.attributes);
  // The data, not the header, has to be aligned. For 0x80, a file at 0x68 with a 0x18-byte header
  // fits, since its data starts at 0x80; one at 0x80 would have its data at 0x98.
  if (placed && (at + f.header_size) % f.alignment != 0) {
    findings.Add("ffs-alignment", fmt::format("{}: data at 0x{:X} is not aligned to the 0x{:X} "
                                              "bytes its attributes ask for",
                                              here, at + f.header_size, f.alignment));
  }
  if (HoldsSections(f.type))
    f.sections = ReadSections(f.data(), here, depth);
  return f;
}

// Reads sections back to back and stops at the first whose size cannot be used, since the next one
// cannot be found without it. Those read before it are returned. It calls itself through
// ReadGuided and reaches nested volumes through ReadLeaf.
std::vector<Section> Reader::ReadSections(std::span<const std::uint8_t> area,
                                          const std::string &where, unsigned depth) {
  std::vector<Section> out;
  const pe::ByteView view(area);
  std::uint64_t at = 0;
  while (at < area.size()) {
    const std::uint64_t left = area.size() - at;
    if (left < format::kSectionHeaderSize) {
      findings.Add(
          "section-size",
          fmt::format("{}: {} stray bytes at 0x{:X} after the last section", where, left, at));
      break;
    }
    if (!WithinLimit(sections_, limits_.max_sections, "sections", where))
      break;
    Section s;
    s.offset = at;
    s.type = area[at + 3];
    s.header_size = format::kSectionHeaderSize;
    s.size = U24At(area, at);
    const std::string here =
        fmt::format("{} / {} section at 0x{:X}", where, SectionTypeName(s.type), at);
    // The 24-bit field is full, so the real size is in the 32 bits behind it and the header is
    // longer.
    if (s.size == format::kSectionSizeInExtension) {
      if (left < format::kLargeSectionHeaderSize) {
        findings.Add("section-size", fmt::format("{}: the extended size is cut off", here));
        break;
      }
      s.header_size = format::kLargeSectionHeaderSize;
      s.size = *view.U32(at + 4);
    }
    // Besides catching a bad size this keeps the loop moving: a size of 0 would read the same
    // section forever.
    if (s.size < s.header_size) {
      findings.Add("section-size",
                   fmt::format("{}: size 0x{:X} is smaller than its header", here, s.size));
      break;
    }
    if (s.size > left) {
      findings.Add("section-size", fmt::format("{}: size 0x{:X} runs past the end of what holds "
                                               "it (0x{:X} bytes left)",
                                               here, s.size, left));
      break;
    }
    const auto whole = area.subspan(at, s.size);
    s.data = whole.subspan(s.header_size);
    // A GUID-defined section is passed whole because its DataOffset counts from the section's
    // first byte, header included.
    if (s.type == format::kSectionGuidDefined)
      ReadGuided(s, whole, here, depth);
    else
      ReadLeaf(s, here, depth);
    out.push_back(std::move(s));
    // The padding is not part of the section's size: one of 0x15 bytes at 0 is followed by one at
    // 0x18. The last section may end unpadded, as passing the end only ends the loop. The size
    // comes from the span because s has been moved from.
    at = format::AlignUp(at + whole.size(), format::kSectionAlignment);
  }
  return out;
}

void Reader::ReadGuided(Section &s, std::span<const std::uint8_t> whole, const std::string &where,
                        unsigned depth) {
  if (s.data.size() < format::kGuidedHeaderFields) {
    findings.Add("section-guided",
                 fmt::format("{}: too short for the GUID-defined header fields", where));
    return;
  }
  const pe::ByteView view(s.data);
  s.definition = GuidAt(s.data, 0);
  s.guided_data_offset = *view.U16(16);
  s.guided_attributes = *view.U16(18);
  // The data can start no earlier than behind the common header and the GUID fields: with a 4-byte
  // header and 20 bytes of fields that is 0x18. An offset equal to the section's size is allowed
  // and leaves an empty payload.
  if (s.guided_data_offset < s.header_size + format::kGuidedHeaderFields ||
      s.guided_data_offset > whole.size()) {
    findings.Add("section-guided",
                 fmt::format("{}: DataOffset 0x{:X} lies outside the section (its header takes "
                             "0x{:X} of 0x{:X} bytes)",
                             where, s.guided_data_offset,
                             s.header_size + format::kGuidedHeaderFields, whole.size()));
    return;
  }
  const auto payload = whole.subspan(s.guided_data_offset);
  // The GUID alone decides that the payload is LZMA; the attributes are not asked. Depth is
  // checked before decoding, so no work goes into data too deep to be read.
  if (pei::SameGuid(*s.definition, format::kLzmaSectionGuid)) {
    if (!WithinDepth(depth + 1, where))
      return;
    // The smaller of the limit for one section and what earlier sections left of the total. With a
    // total of 100 and 70 used, a section may decode to 30 bytes at most, even if its own limit is
    // 50.
    const std::uint64_t budget =
        std::min(limits_.max_decoded, limits_.total_decoded - decoded_total_);
    LzmaResult decoded = DecodeLzma(payload, budget);
    if (!decoded.bytes) {
      findings.Add("lzma", fmt::format("{}: {}", where, decoded.error));
      return;
    }
    decoded_total_ += decoded.bytes->size();
    // The nested sections are views into these decoded bytes, so the section must own them. They
    // sit on the heap behind a shared pointer, and moving or copying the section leaves the views
    // valid.
    s.decoded = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded.bytes));
    s.sections = ReadSections(*s.decoded, where + " / LZMA data", depth + 1);
  } else if (!(s.guided_attributes & format::kGuidedProcessingRequired)) {
    if (WithinDepth(depth + 1, where))
      s.sections = ReadSections(payload, where, depth + 1);
  }
}

void Reader::ReadLeaf(Section &s, const std::string &where, unsigned depth) {
  // Types without a case here, PE32 and RAW among them, keep only their raw data.
  switch (s.type) {
  case format::kSectionUserInterface: {
    auto text = utf16::FromBytesZ(s.data);
    if (!text) {
      findings.Add("section-ui", fmt::format("{}: the name is not NUL-terminated", where));
    } else {
      ReportLoneSurrogates(*text, "section-ui", where, "the name");
      s.text = std::move(text->utf8);
    }
    break;
  }
  case format::kSectionVersion: {
    // The string starts behind a 2-byte build number, so the length is tested before those bytes
    // are skipped.
    auto text = s.data.size() >= 2 ? utf16::FromBytesZ(s.data.subspan(2)) : std::nullopt;
    if (!text) {
      findings.Add("section-version", fmt::format("{}: no NUL-terminated version string", where));
    } else {
      ReportLoneSurrogates(*text, "section-version", where, "the version string");
      s.build_number = static_cast<std::uint16_t>(le::Read(std::span(s.data).first(2)));
      s.text = std::move(text->utf8);
    }
    break;
  }
  case format::kSectionPeiDepex:
  case format::kSectionDxeDepex:
  case format::kSectionMmDepex: {
    // The decoder gets what is left of the opcode limit for the whole input, not a fresh limit for
    // each section. MM expressions are decoded with the DXE rules.
    DepexRead depex =
        DecodeDepex(s.data, s.type == format::kSectionPeiDepex ? DepexKind::Pei : DepexKind::Dxe,
                    limits_.max_depex_opcodes - depex_opcodes_);
    depex_opcodes_ += depex.ops.size();
    if (depex.cut_short) {
      findings.Add("read-limit",
                   fmt::format("{}: more than {} DEPEX opcodes in the image, the most read; the "
                               "rest of this expression is not read",
                               where, limits_.max_depex_opcodes));
    }
    // A broken expression does not lose its section: each problem becomes a finding, and the
    // opcodes decoded are kept below.
    for (const std::string &problem : depex.problems)
      findings.Add("depex", fmt::format("{}: {}", where, problem));
    s.depex = std::move(depex.ops);
    break;
  }
  case format::kSectionVolumeImage:
    if (!WithinDepth(depth + 1, where))
      break;
    // The volume must start with the section's data; no search is made further in. Offsets inside
    // it count from its own first byte, not from the image's.
    if (!LooksLikeVolume(s.data)) {
      findings.Add("section-volume", fmt::format("{}: holds no volume header", where));
    } else if (auto v = ReadVolume(s.data, 0, where + " / ", depth + 1)) {
      s.volumes.push_back(std::move(*v));
    }
    break;
  default:
    break;
  }
}

} // namespace

// Tests only for room and signature. ReadVolume repeats both with findings, so a caller can use
// this to probe bytes that need not be a volume at all.
bool LooksLikeVolume(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const pe::ByteView view(bytes);
  return view.Contains(offset, format::kVolumeHeaderSize) &&
         *view.U32(offset + format::kSignatureOffset) == format::kVolumeSignature;
}

// Scans for volumes in steps of the file alignment and jumps over each one read, so nested volumes
// are met only through their sections. The bytes between volumes are judged when the next volume,
// or the end of the image, closes the gap.
FirmwareImage ReadFirmware(std::span<const std::uint8_t> bytes, const ReadLimits &limits) {
  Reader reader(limits);
  FirmwareImage image;
  std::uint64_t at = 0;
  std::uint64_t gap_start = 0;
  // Bytes behind a damaged volume header already have their finding.
  bool gap_after_damage = false;
  // No volume gives the erase polarity of a gap, so all 0xFF and all 0x00 both pass as erased, but
  // a mix of the two does not. With volumes at 0 to 0x1000 and from 0x3000 on, the gap tested is
  // 0x1000 to 0x3000.
  auto close_gap = [&](std::uint64_t end) {
    const auto gap = bytes.subspan(gap_start, end - gap_start);
    const bool erased =
        std::all_of(gap.begin(), gap.end(), [](std::uint8_t b) { return b == 0xFF; }) ||
        std::all_of(gap.begin(), gap.end(), [](std::uint8_t b) { return b == 0x00; });
    if (!gap.empty() && !erased && !gap_after_damage) {
      reader.findings.Add("no-volume", fmt::format("0x{:X} bytes at 0x{:X} belong to no volume",
                                                   gap.size(), gap_start));
    }
  };
  while (at < bytes.size()) {
    if (LooksLikeVolume(bytes, at)) {
      if (auto v = reader.ReadVolume(bytes, at, "", 0)) {
        close_gap(at);
        // The length is at least the header's, so the scan moves on. The gap has to be closed
        // before gap_start is set to the end of this volume.
        at += v->length;
        gap_start = at;
        gap_after_damage = false;
        image.volumes.push_back(std::move(*v));
        continue;
      }
      // Only damage right where the gap starts silences it. If other bytes come before the damaged
      // header, the gap is still reported, for their sake.
      if (at == gap_start)
        gap_after_damage = true;
    }
    // Also taken after a damaged header, whose length cannot be used, so the scan goes on inside
    // it and may find sound volumes further on.
    at += format::kFileAlignment;
  }
  close_gap(bytes.size());
  // With other findings present, such as a damaged header, the lack of volumes is already
  // explained.
  if (image.volumes.empty() && reader.findings.empty())
    reader.findings.Add("no-volume",
                        fmt::format("no firmware volume in 0x{:X} bytes", bytes.size()));
  image.findings = reader.findings.Take();
  return image;
}

FfsFileRead ReadFfsFile(std::span<const std::uint8_t> bytes, const ReadLimits &limits) {
  Reader reader(limits);
  FfsFileRead read;
  if (bytes.size() < format::kFileHeaderSize) {
    reader.findings.Add("ffs-header",
                        fmt::format("{} bytes are too few for a file header", bytes.size()));
  } else {
    // A lone file has the state of a valid file for a volume of erase
    // polarity 1, or the state bits as GenFfs writes them, uninverted (a
    // volume build inverts them for such a volume): either is sound.
    const std::uint8_t state = bytes[format::kFileStateOffset];
    // 0x07 is valid as it stands, so the file is read with polarity 0. 0xF8 is not, but its
    // complement is, so polarity 1 is used. A byte valid in neither form is also read with
    // polarity 1.
    const bool uninverted = ValidState(state) && !ValidState(static_cast<std::uint8_t>(~state));
    // One file: within every limit.
    read.file = reader.ReadFile(bytes, 0, !uninverted, false, "", 0);
    // ReadFile only refuses a size larger than the buffer. Here the file must fill it exactly, so
    // extra bytes behind it are a finding too, though the file is still returned.
    if (read.file && read.file->size != bytes.size()) {
      reader.findings.Add(
          "ffs-size", fmt::format("file {}: size 0x{:X}, but the input holds 0x{:X} bytes",
                                  pei::FormatGuid(read.file->name), read.file->size, bytes.size()));
    }
  }
  read.findings = reader.findings.Take();
  return read;
}

} // namespace fv
