/*
 * Applies a set of edits to a firmware image and hands back a new image of the same length. The
 * image is parsed, the request is checked against the parsed tree, and an editor then rewrites a
 * copy of each volume, descending through sections into nested and compressed volumes. Existing
 * files and sections keep their offsets; a change of size is accepted just at the end of a run,
 * and new files go to the free space or into the slot of the file they replace. The result is
 * parsed again and compared with what was written before it is returned. The first error ends the
 * work.
 */
#include "FirmwareEdit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "Checksums.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareReader.h"
#include "Guid.h"
#include "LittleEndian.h"
#include "Lzma.h"
#include "XipPlacement.h"

namespace fv {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool Contains(const std::vector<EFI_GUID> &list, const EFI_GUID &guid) {
  return std::any_of(list.begin(), list.end(),
                     [&](const EFI_GUID &g) { return pei::SameGuid(g, guid); });
}

std::string VolumeLabel(const Volume &v) {
  return v.name ? pei::FormatGuid(*v.name) : fmt::format("at 0x{:X}", v.offset);
}

// The name is the first field of a file header, so at least 16 bytes must be there. EditFirmware
// has inserted and replacing files read by ReadFfsFile before their names are taken here.
EFI_GUID FileName(const Bytes &file) {
  return pei::GuidFromBytes(std::span(file).first<16>());
}

// Gives the first match, so with a name listed twice the later entry is not found this way;
// EditVolume walks the whole list where each entry has to be ticked off.
std::optional<std::size_t> IndexOf(const std::vector<EFI_GUID> &list, const EFI_GUID &guid) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (pei::SameGuid(list[i], guid))
      return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IndexOf(const std::vector<Bytes> &files, const EFI_GUID &guid) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (pei::SameGuid(FileName(files[i]), guid))
      return i;
  }
  return std::nullopt;
}

std::uint64_t HeaderSize(const Bytes &file) {
  return (file[format::kFileAttributesOffset] & format::kAttribLargeFile)
             ? format::kLargeFileHeaderSize
             : format::kFileHeaderSize;
}

void Put(Bytes &out, std::uint64_t at, const Bytes &bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Fills the half-open range from `from` up to, not including, `to` with the value of erased flash
// in this volume.
void Erase(const Volume &v, Bytes &out, std::uint64_t from, std::uint64_t to) {
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(from),
            out.begin() + static_cast<std::ptrdiff_t>(to), v.Erased());
}

bool HoldsPeiCore(const Volume &v) {
  return std::any_of(v.files.begin(), v.files.end(), [](const File &f) {
    return !f.deleted && f.type == format::kFileTypePeiCore;
  });
}

// Carries one set of edits through the whole volume tree. Methods read the parsed tree and write
// into copies, so the offsets in a Volume or File stay those of the input while `out` changes.
// Volumes are told apart by address, in target_ and in placed_alignment_, so the parsed image must
// stay alive and unmoved as long as the editor is used.
class Editor {
public:
  Editor(const FirmwareEdits &edits, const Volume *target, std::span<const std::uint8_t> image,
         std::optional<std::uint64_t> flash_base)
      : edits_(edits), target_(target), image_(image), flash_base_(flash_base),
        retyped_(edits.retype_to_raw.size()), emptied_(edits.empty_volumes.size()),
        removed_(edits.remove.size()), replaced_(edits.replace.size()) {}

  // An empty optional from the edit methods means either "unchanged" or "failed"; this text tells
  // which, so callers look at it before they go on.
  std::string error;
  std::vector<std::string> notes;
  std::vector<Bytes> placed; // every file inserted or replacing another, as written

  // The volume's new bytes (same length), or nothing when it is unchanged
  // or an error was set.
  std::optional<Bytes> EditVolume(const Volume &v);

  std::optional<std::string> Unapplied() const;

  std::size_t files_retyped = 0, volumes_emptied = 0;

private:
  std::optional<Bytes> EditSections(std::span<const std::uint8_t> area,
                                    const std::vector<Section> &sections);
  std::optional<Bytes> EditSection(const Section &s, std::span<const std::uint8_t> area);
  bool Insert(const Volume &v, Bytes &out, std::uint64_t &free_offset,
              const std::vector<Bytes> &files);
  void Vacate(const Volume &v, Bytes &out, std::size_t index, std::uint64_t &free_offset);
  bool Replace(const Volume &v, Bytes &out, std::size_t index, const Bytes &file,
               std::uint64_t &free_offset, std::vector<Bytes> &elsewhere);
  std::optional<Bytes> Prepare(const Volume &v, const Bytes &file, std::uint64_t at);

  const FirmwareEdits &edits_;
  const Volume *target_;
  std::span<const std::uint8_t> image_;
  std::optional<std::uint64_t> flash_base_;
  // These four run parallel to the lists in edits_, an entry for each request. Retyping and
  // emptying need just a flag, while removals and replacements are counted, because Unapplied
  // refuses a name that matched more than one file.
  std::vector<bool> retyped_, emptied_;
  std::vector<unsigned> removed_, replaced_;
  std::map<const Volume *, std::uint32_t> placed_alignment_; // the largest per volume
};

// A volume build raises a volume's alignment attribute to the largest
// alignment of its files: a file's alignment holds only when the volume's
// does.
void CoverAlignment(const Volume &v, Bytes &out, std::uint32_t alignment) {
  // The attribute holds a log2 and alignments are powers of two, so the count of trailing zeros is
  // the wanted value: 4096 gives 12. A volume from MakeVolume states 7, for 128 bytes, and would
  // be raised to 12.
  const unsigned needed = static_cast<unsigned>(std::countr_zero(alignment));
  const unsigned has =
      (v.attributes & format::kVolumeAlignmentMask) >> format::kVolumeAlignmentShift;
  if ((v.attributes & format::kWeakAlignment) || has >= needed)
    return;
  const std::uint32_t attributes =
      (v.attributes & ~format::kVolumeAlignmentMask) | (needed << format::kVolumeAlignmentShift);
  le::Write(std::span(out).subspan(format::kAttributesOffset, 4), attributes);
  const std::span checksum = std::span(out).subspan(format::kChecksumOffset, 2);
  // The stored sum must not enter its own computation, so the field is zero while the header is
  // summed.
  le::Write(checksum, 0);
  le::Write(checksum, VolumeHeaderChecksum(std::span(out).first(v.header_length)));
}

// Works on a copy in a fixed order: emptying, then file by file removal, replacement, retyping and
// edits inside sections, then replacements that found no room in their slot, then insertions, and
// last the volume's alignment. A file that is removed or replaced gets none of the later steps.
// The result is as long as the volume, which lets callers copy it over the old bytes.
std::optional<Bytes> Editor::EditVolume(const Volume &v) {
  Bytes out(v.bytes.begin(), v.bytes.end());
  bool changed = false;
  // The start of the free space as it stands in `out`. Vacate, Replace and Insert move it by
  // reference, so each sees the room its predecessors left or used.
  std::uint64_t free_offset = v.free_offset;
  bool empty = false;
  for (std::size_t i = 0; v.name && i < edits_.empty_volumes.size(); ++i) {
    if (pei::SameGuid(edits_.empty_volumes[i], *v.name)) {
      emptied_[i] = true;
      empty = true;
    }
  }
  if (empty) {
    ++volumes_emptied;
    // The loop over the files is skipped after this, so a removal, replacement or retype that
    // names a file in this volume does not count as applied.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(v.files_offset), out.end(), v.Erased());
    free_offset = v.files_offset;
    changed = true;
  }
  std::vector<Bytes> elsewhere; // replacements that did not fit in place
  if (!empty) {
    for (std::size_t index = 0; index < v.files.size(); ++index) {
      const File &f = v.files[index];
      if (f.deleted)
        continue;
      // Compared with the name of the volume that directly holds the file. A volume nested inside
      // the named one is judged by its own name, and one without a name is out of scope when a
      // volume was given.
      const bool in_scope = !edits_.remove_replace_in ||
                            (v.name && pei::SameGuid(*v.name, *edits_.remove_replace_in));
      if (const auto r = in_scope ? IndexOf(edits_.remove, f.name) : std::nullopt) {
        // A GUID named twice names the same file.
        for (std::size_t i = 0; i < edits_.remove.size(); ++i)
          removed_[i] += pei::SameGuid(edits_.remove[i], f.name) ? 1 : 0;
        Vacate(v, out, index, free_offset);
        changed = true;
        continue;
      }
      if (const auto r = in_scope ? IndexOf(edits_.replace, f.name) : std::nullopt) {
        // One index is enough here, since EditFirmware has refused lists with two replacements of
        // the same name.
        ++replaced_[*r];
        if (!Replace(v, out, index, edits_.replace[*r], free_offset, elsewhere))
          return std::nullopt;
        changed = true;
        continue;
      }
      // A view into `out`, not a copy: the retype below writes straight into the volume's new
      // bytes.
      const auto file = std::span(out).subspan(f.offset, f.size);
      if (Contains(edits_.retype_to_raw, f.name)) {
        for (std::size_t i = 0; i < edits_.retype_to_raw.size(); ++i)
          retyped_[i] = retyped_[i] || pei::SameGuid(edits_.retype_to_raw[i], f.name);
        ++files_retyped;
        file[format::kFileTypeOffset] = format::kFileTypeRaw;
        // The type byte is covered by the header checksum, so the file has to be sealed again
        // after the change.
        SealFile(file);
        changed = true;
      }
      std::optional<Bytes> data = EditSections(f.data(), f.sections);
      if (!error.empty())
        return std::nullopt;
      if (!data)
        continue;
      changed = true;
      // The header comes from `out` and not from the parsed file, which keeps a type changed just
      // above. The section data was built from the parsed bytes.
      Bytes rewritten(file.begin(), file.begin() + f.header_size);
      rewritten.insert(rewritten.end(), data->begin(), data->end());
      if (!SealFile(rewritten)) {
        error = fmt::format("file {} would grow to 0x{:X} bytes, past what its header can state",
                            pei::FormatGuid(f.name), rewritten.size());
        return std::nullopt;
      }
      if (rewritten.size() != f.size) {
        // Whatever entry follows counts, a deleted file too, because the list keeps those and
        // their offsets stay fixed.
        if (index + 1 != v.files.size()) {
          error = fmt::format("file {} in volume {} changes size (0x{:X} to 0x{:X} bytes) and "
                              "files follow it; files are never moved",
                              pei::FormatGuid(f.name), VolumeLabel(v), f.size, rewritten.size());
          return std::nullopt;
        }
        if (f.offset + rewritten.size() > v.length) {
          error = fmt::format("file {} grows to 0x{:X} bytes, past the end of volume {} "
                              "(0x{:X} bytes from 0x{:X})",
                              pei::FormatGuid(f.name), rewritten.size(), VolumeLabel(v),
                              v.length - f.offset, f.offset);
          return std::nullopt;
        }
        // Clears the old file and the gap up to the free space before the new bytes are copied in,
        // so that a file that shrinks leaves no remains where later reading expects erased bytes.
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(f.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(
                                    std::max<std::uint64_t>(f.offset + f.size, free_offset)),
                  v.Erased());
        // The next file starts on an 8-byte boundary: a file at 0x48 of 0x2D bytes ends at 0x75
        // and leaves free space from 0x78. The limit covers a file that ends less than 8 bytes
        // before the volume does.
        free_offset = std::min(format::AlignUp(f.offset + rewritten.size(), format::kFileAlignment),
                               v.length);
      }
      std::copy(rewritten.begin(), rewritten.end(),
                out.begin() + static_cast<std::ptrdiff_t>(f.offset));
    }
  }
  // Runs after the loop, when free_offset is final for the existing files: had the last file been
  // vacated or shrunk, its room is available here. Replacements take their place ahead of
  // insertions.
  if (!elsewhere.empty() && !Insert(v, out, free_offset, elsewhere))
    return std::nullopt;
  // By address, as the chosen volume may have no name or share it with another.
  if (&v == target_) {
    if (!Insert(v, out, free_offset, edits_.insert))
      return std::nullopt;
    changed = true;
  }
  if (!changed)
    return std::nullopt;
  // An entry exists just for volumes that Prepare placed a file in. This comes last because it
  // rewrites the header and its checksum.
  if (const auto placed_in = placed_alignment_.find(&v); placed_in != placed_alignment_.end())
    CoverAlignment(v, out, placed_in->second);
  return out;
}

// The file as it is written at `at` of the volume: with the state of a
// valid file there, and its images rebased where the volume's address is
// known.
std::optional<Bytes> Editor::Prepare(const Volume &v, const Bytes &file, std::uint64_t at) {
  Bytes placed_file = file;
  // No new seal is needed, as the header checksum takes State as zero.
  placed_file[format::kFileStateOffset] = ValidFileState(v.erase_polarity);
  // The address is found from where the volume's bytes lie in the image, so a volume unpacked from
  // compressed data has none even when the flash base is known.
  const auto volume_address = flash_base_ ? AddressOf(image_, *flash_base_, v.bytes) : std::nullopt;
  if (volume_address) {
    if (auto problem = RebaseFileImages(placed_file, *volume_address + at, notes)) {
      error = *problem;
      return std::nullopt;
    }
  } else {
    // The file is parsed here just to learn whether it holds images that would have been rebased;
    // without any, the missing address does not matter and no note is made.
    const FfsFileRead read = ReadFfsFile(placed_file);
    bool images = false;
    if (read.file)
      ForEachRebasedImage(*read.file, [&](const Section &) { images = true; });
    if (images) {
      notes.push_back(fmt::format("file {}: volume {} has no known address{}, so its images keep "
                                  "their base",
                                  pei::FormatGuid(FileName(file)), VolumeLabel(v),
                                  flash_base_ ? " (it lies in compressed data)"
                                              : " (give the image's with --base)"));
    }
  }
  std::uint32_t &largest = placed_alignment_[&v];
  largest = std::max(largest, format::FileAlignment(file[format::kFileAttributesOffset]));
  // Recorded after rebasing, because the read-back checks compare these bytes with the edited
  // image. Callers have already laid out the file by the size of `file`, so the copy must keep
  // that size.
  placed.push_back(placed_file);
  return placed_file;
}

// A pad file takes the file's place; the last file's place goes back to
// the free space.
void Editor::Vacate(const Volume &v, Bytes &out, std::size_t index, std::uint64_t &free_offset) {
  const File &f = v.files[index];
  // The range is erased and free_offset drops to the file's own start, so the next file placed can
  // begin there. The upper bound takes in the alignment bytes between the file's end and the old
  // free space.
  if (index + 1 == v.files.size()) {
    Erase(v, out, f.offset, std::max<std::uint64_t>(f.offset + f.size, free_offset));
    free_offset = f.offset;
    return;
  }
  // The pad runs to the next file's offset, not just to this file's end: a file of 0x5D bytes at
  // 0x100 with the next at 0x160 leaves a pad of 0x60 bytes, and the chain of files stays
  // unbroken.
  Put(out, f.offset, MakePadFile(v.files[index + 1].offset - f.offset, v.erase_polarity));
}

// In the old file's place when the new one fits there at its alignment
// with pad files (of at least a header) around it; otherwise the old place
// is vacated and the new file joins `elsewhere`, to go into the free space.
bool Editor::Replace(const Volume &v, Bytes &out, std::size_t index, const Bytes &file,
                     std::uint64_t &free_offset, std::vector<Bytes> &elsewhere) {
  const File &f = v.files[index];
  const bool last = index + 1 == v.files.size();
  const std::uint64_t slot_end = last ? v.length : v.files[index + 1].offset;
  const std::uint64_t header = HeaderSize(file);
  const std::uint32_t alignment = format::FileAlignment(file[format::kFileAttributesOffset]);
  std::uint64_t at = f.offset;
  // It is the data behind the header that has to be aligned, counted from the start of the volume.
  // For a slot at 0x48, a 24-byte header and alignment 0x80, the data would fall on 0x60; so the
  // file moves to 0x68, its data to 0x80, and a pad of 0x20 bytes fills the front.
  if ((at + header) % alignment != 0)
    at = format::AlignUp(f.offset + format::kFileHeaderSize + header, alignment) - header;
  const std::uint64_t end = format::AlignUp(at + file.size(), format::kFileAlignment);
  // In the last slot the file just has to end inside the volume, as free space follows. Elsewhere
  // the rest of the slot must be nothing or at least 24 bytes: a remainder of 16 could not hold a
  // pad file's header, so the new file is sent to the free space instead.
  const bool fits =
      at + file.size() <= slot_end &&
      (last || (end <= slot_end && (end == slot_end || slot_end - end >= format::kFileHeaderSize)));
  // Not yet a failure. Insert reports an error later if the free space is too small as well.
  if (!fits) {
    Vacate(v, out, index, free_offset);
    elsewhere.push_back(file);
    return true;
  }
  const std::optional<Bytes> placed_file = Prepare(v, file, at);
  if (!placed_file)
    return false;
  // The slot is erased first, then written piece by piece, so no bytes of the old file survive in
  // the alignment gap behind the new one. For the last file the area past the old free offset is
  // erased already.
  Erase(v, out, f.offset,
        last ? std::max<std::uint64_t>(f.offset + f.size, free_offset) : slot_end);
  if (at != f.offset)
    Put(out, f.offset, MakePadFile(at - f.offset, v.erase_polarity));
  Put(out, at, *placed_file);
  if (last)
    free_offset = std::min(end, v.length);
  else if (end != slot_end)
    Put(out, end, MakePadFile(slot_end - end, v.erase_polarity));
  return true;
}

// Lays the files one after another from free_offset, in list order. Pad files within the volume
// are not searched for room. On failure `error` is set and `out` may hold the files already
// written, so the caller must drop it.
bool Editor::Insert(const Volume &v, Bytes &out, std::uint64_t &free_offset,
                    const std::vector<Bytes> &files) {
  for (const Bytes &file : files) {
    const std::uint8_t attributes = file[format::kFileAttributesOffset];
    const std::uint64_t header = HeaderSize(file);
    const std::uint32_t alignment = format::FileAlignment(attributes);
    std::uint64_t at = free_offset;
    if ((at + header) % alignment != 0) {
      // A pad file needs room for its own header.
      at = format::AlignUp(free_offset + format::kFileHeaderSize + header, alignment) - header;
    }
    if (at + file.size() > v.length) {
      error = fmt::format("volume {} has 0x{:X} bytes free from 0x{:X}; file {} needs 0x{:X} "
                          "from 0x{:X}",
                          VolumeLabel(v), v.length - free_offset, free_offset,
                          pei::FormatGuid(FileName(file)), file.size(), at);
      return false;
    }
    if (at != free_offset) {
      const Bytes pad = MakePadFile(at - free_offset, v.erase_polarity);
      std::copy(pad.begin(), pad.end(), out.begin() + static_cast<std::ptrdiff_t>(free_offset));
    }
    const std::optional<Bytes> placed_file = Prepare(v, file, at);
    if (!placed_file)
      return false;
    Put(out, at, *placed_file);
    free_offset = std::min(format::AlignUp(at + file.size(), format::kFileAlignment), v.length);
  }
  return true;
}

// Edits a run of sections whose offsets count from the start of `area`, which is a file's data, a
// section's payload or a decoded buffer. The copy is made at the first change, so an empty result
// without an error means that nothing in the run was touched. Replacements come from the unedited
// `area`, which is sound because an earlier section keeps its size and place.
std::optional<Bytes> Editor::EditSections(std::span<const std::uint8_t> area,
                                          const std::vector<Section> &sections) {
  std::optional<Bytes> out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section &s = sections[i];
    std::optional<Bytes> replacement = EditSection(s, area);
    if (!error.empty())
      return std::nullopt;
    if (!replacement)
      continue;
    if (replacement->size() != s.size && i + 1 != sections.size()) {
      error = fmt::format("a section at 0x{:X} changes size (0x{:X} to 0x{:X} bytes) and "
                          "sections follow it; sections are never moved",
                          s.offset, s.size, replacement->size());
      return std::nullopt;
    }
    if (!out)
      out.emplace(area.begin(), area.end());
    if (replacement->size() == s.size) {
      std::copy(replacement->begin(), replacement->end(),
                out->begin() + static_cast<std::ptrdiff_t>(s.offset));
    } else {
      // Cuts the old section off together with anything behind it, so the run now ends with the
      // new section's last byte.
      out->resize(s.offset); // the last section
      out->insert(out->end(), replacement->begin(), replacement->end());
    }
  }
  return out;
}

// Just two kinds of section are opened: a volume image, edited through EditVolume, and a
// GUID-defined section with parsed contents, edited through EditSections. These calls recurse,
// which is how an edit reaches a volume inside a compressed section of another volume's file.
// Other kinds are reported as unchanged.
std::optional<Bytes> Editor::EditSection(const Section &s, std::span<const std::uint8_t> area) {
  const auto whole = area.subspan(s.offset, s.size);
  if (s.type == format::kSectionVolumeImage && !s.volumes.empty()) {
    const Volume &inner = s.volumes.front();
    std::optional<Bytes> edited = EditVolume(inner);
    if (!edited)
      return std::nullopt;
    Bytes out(whole.begin(), whole.end());
    // The inner volume's offset counts from the section's data, so the header is added. An edited
    // volume keeps its length, and with it the section keeps its size.
    std::copy(edited->begin(), edited->end(),
              out.begin() + static_cast<std::ptrdiff_t>(s.header_size + inner.offset));
    return out;
  }
  if (s.type != format::kSectionGuidDefined || s.sections.empty())
    return std::nullopt;
  const auto payload = whole.subspan(s.guided_data_offset);
  // The child offsets refer to the decoded buffer when there is one, and otherwise to the payload
  // as stored; passing the wrong area would edit unrelated bytes.
  std::optional<Bytes> content =
      s.decoded ? EditSections(*s.decoded, s.sections) : EditSections(payload, s.sections);
  if (!content)
    return std::nullopt;
  // Keeps everything up to the data offset, the GUID and attributes included; the size is
  // corrected further down.
  Bytes out(whole.begin(), whole.begin() + s.guided_data_offset);
  if (s.decoded) {
    // The packed length depends on the content, so even an edit that keeps the decoded length can
    // change this section's size. The callers then accept it only if this is the last section of
    // its run and the last file of its volume.
    LzmaResult packed = EncodeLzma(*content);
    if (!packed.bytes) {
      error = packed.error;
      return std::nullopt;
    }
    content = std::move(packed.bytes);
  }
  out.insert(out.end(), content->begin(), content->end());
  // The header form stays as it is, since changing it would move the data offset. A small header
  // must state less than 0xFFFFFF; a large one keeps that mark in its first three bytes and has
  // the real size at offset 4.
  if (s.header_size == format::kSectionHeaderSize) {
    if (out.size() >= format::kSectionSizeInExtension) {
      error = fmt::format("a section at 0x{:X} would grow to 0x{:X} bytes, past what its header "
                          "can state",
                          s.offset, out.size());
      return std::nullopt;
    }
    le::Write(std::span(out).first(3), out.size());
  } else {
    le::Write(std::span(out).subspan(4, 4), out.size());
  }
  return out;
}

// Names the first request that did not come out as asked. It is meaningful only after all volumes
// have been visited: retyping and emptying need at least one match, removal and replacement
// exactly one.
std::optional<std::string> Editor::Unapplied() const {
  for (std::size_t i = 0; i < retyped_.size(); ++i) {
    if (!retyped_[i])
      return fmt::format("no file named {} to retype", pei::FormatGuid(edits_.retype_to_raw[i]));
  }
  for (std::size_t i = 0; i < emptied_.size(); ++i) {
    if (!emptied_[i])
      return fmt::format("no volume named {} to empty", pei::FormatGuid(edits_.empty_volumes[i]));
  }
  auto once = [](unsigned count, const EFI_GUID &name,
                 const char *verb) -> std::optional<std::string> {
    if (count == 0)
      return fmt::format("no file named {} to {}", pei::FormatGuid(name), verb);
    // Two matches may lie in different volumes, hence the advice to name one. The files were
    // already changed in the working copy, but EditFirmware discards that copy on this error.
    if (count > 1)
      return fmt::format("{} files are named {}; name the volume of the one to {}", count,
                         pei::FormatGuid(name), verb);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < removed_.size(); ++i) {
    if (auto problem = once(removed_[i], edits_.remove[i], "remove"))
      return problem;
  }
  for (std::size_t i = 0; i < replaced_.size(); ++i) {
    if (auto problem = once(replaced_[i], FileName(edits_.replace[i]), "replace"))
      return problem;
  }
  return std::nullopt;
}

// The checks on what is to be inserted, before anything is laid out.
std::optional<std::string> CheckInsertions(const FirmwareEdits &edits, const Volume &target) {
  std::vector<EFI_GUID> names;
  // The core finds the first PEI core of a volume; a second one is never run.
  std::optional<EFI_GUID> pei_core;
  for (const File &f : target.files) {
    // A core that the same edit turns into a RAW file does not count, so a new core can be
    // inserted beside it. One that is to be removed still counts, as this looks at the volume
    // before the edit.
    if (!f.deleted && f.type == format::kFileTypePeiCore && !Contains(edits.retype_to_raw, f.name))
      pei_core = f.name;
  }
  for (std::size_t i = 0; i < edits.insert.size(); ++i) {
    const FfsFileRead read = ReadFfsFile(edits.insert[i]);
    if (!read.ok()) {
      return fmt::format("file {} to insert is not a sound FFS file: {}", i + 1,
                         read.findings.empty() ? "unreadable" : read.findings.front().message);
    }
    if (read.file->deleted) {
      return fmt::format("file {} to insert ({}) is marked deleted (state 0x{:02X})", i + 1,
                         pei::FormatGuid(read.file->name), read.file->state);
    }
    const EFI_GUID name = FileName(edits.insert[i]);
    if (read.file->type == format::kFileTypePeiCore) {
      if (pei_core) {
        return fmt::format("volume {} would hold two PEI cores, {} and {}; the core runs only "
                           "the first",
                           VolumeLabel(target), pei::FormatGuid(*pei_core), pei::FormatGuid(name));
      }
      pei_core = name;
    }
    // The first test finds a clash with the volume's present files, the second one between two
    // files of the insertion list.
    if (target.FindFile(name) || Contains(names, name)) {
      return fmt::format("volume {} would hold two files named {}", VolumeLabel(target),
                         pei::FormatGuid(name));
    }
    names.push_back(name);
  }
  return std::nullopt;
}

// Takes the volume named in the request, or without a name the first one visited that holds a live
// PEI core. The pointer leads into `parsed` and is valid only as long as that is.
const Volume *FindTarget(const FirmwareImage &parsed, const FirmwareEdits &edits,
                         std::string &error) {
  const Volume *target = nullptr;
  if (edits.insert_into) {
    target = FindVolume(parsed.volumes, *edits.insert_into);
  } else {
    ForEachVolume(parsed.volumes, [&](const Volume &v) {
      // The walk goes on after a match, so the test on `target` is what keeps the first volume
      // from being replaced by a later one.
      if (!target && HoldsPeiCore(v))
        target = &v;
    });
  }
  if (!target) {
    error = edits.insert_into ? fmt::format("no volume named {} to insert into",
                                            pei::FormatGuid(*edits.insert_into))
                              : std::string("no volume holds a PEI core to insert into");
  }
  return target;
}

// Where a volume lies in the tree, as the indices of the volumes, files and
// sections that lead to it; an edit moves none of them, so the path finds
// the same volume in the edited image, named or not.
using TreePath = std::vector<std::size_t>;

// A path repeats volume, file, section, selector, and ends on a volume. The selector is 0 for the
// section's volumes and 1 for its sections. So 2, 5, 0, 1, 3, 0, 0 means volume 2, file 5, section
// 0, down to its section 3, and the first volume in that.
bool PathInVolumes(const std::vector<Volume> &volumes, const Volume *target, TreePath &path);

bool PathInSections(const std::vector<Section> &sections, const Volume *target, TreePath &path) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    path.push_back(i);
    path.push_back(0); // the section's own volumes
    if (PathInVolumes(sections[i].volumes, target, path))
      return true;
    path.back() = 1; // the sections it holds
    if (PathInSections(sections[i].sections, target, path))
      return true;
    // Takes back the index and the selector, so that `path` is as it was on entry when the target
    // is not below this section.
    path.resize(path.size() - 2);
  }
  return false;
}

bool PathInVolumes(const std::vector<Volume> &volumes, const Volume *target, TreePath &path) {
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    path.push_back(i);
    // Compared by address, so `target` must point into this very tree and not at a copy of the
    // volume.
    if (&volumes[i] == target)
      return true;
    for (std::size_t f = 0; f < volumes[i].files.size(); ++f) {
      path.push_back(f);
      if (PathInSections(volumes[i].files[f].sections, target, path))
        return true;
      path.pop_back();
    }
    path.pop_back();
  }
  return false;
}

// Follows a path built by PathInVolumes through another tree. Each index is checked against the
// list it goes into, and a tree of a different shape yields null instead of a read out of bounds.
const Volume *VolumeAtPath(const std::vector<Volume> &volumes, const TreePath &path) {
  const std::vector<Volume> *vs = &volumes;
  std::size_t at = 0;
  for (;;) {
    if (at >= path.size() || path[at] >= vs->size())
      return nullptr;
    const Volume &v = (*vs)[path[at++]];
    if (at == path.size())
      return &v;
    if (path[at] >= v.files.size())
      return nullptr;
    const std::vector<Section> *ss = &v.files[path[at++]].sections;
    for (;;) {
      // A section index is followed by its selector, so two entries must be left.
      if (at + 1 >= path.size() || path[at] >= ss->size())
        return nullptr;
      const Section &s = (*ss)[path[at]];
      const bool into_volumes = path[at + 1] == 0;
      at += 2;
      if (into_volumes) {
        vs = &s.volumes;
        break;
      }
      ss = &s.sections;
    }
  }
}

// The inserted files, read back from the volume they went into, must be
// the bytes placed (the state byte of a valid file in that volume, the
// images rebased where the volume's address is known).
std::optional<std::string> CheckInserted(const FirmwareImage &parsed, const FirmwareImage &reread,
                                         const FirmwareEdits &edits, const Volume &before,
                                         const std::vector<Bytes> &placed) {
  TreePath path;
  // `before` belongs to the tree parsed before the edit. Its path is taken there and followed in
  // the new tree, which works for volumes without a name too.
  const Volume *target =
      PathInVolumes(parsed.volumes, &before, path) ? VolumeAtPath(reread.volumes, path) : nullptr;
  if (!target)
    return fmt::format("volume {} is not there after the edit", VolumeLabel(before));
  for (const Bytes &given : edits.insert) {
    const EFI_GUID name = FileName(given);
    const auto written = std::find_if(placed.begin(), placed.end(), [&](const Bytes &p) {
      return pei::SameGuid(FileName(p), name);
    });
    if (written == placed.end())
      return fmt::format("file {} was not placed", pei::FormatGuid(name));
    const bool same = std::any_of(target->files.begin(), target->files.end(), [&](const File &f) {
      // The comparison with both end iterators also fails on a different length, so a file that
      // was cut short or extended is not accepted.
      return pei::SameGuid(f.name, name) &&
             std::equal(written->begin(), written->end(), f.bytes.begin(), f.bytes.end());
    });
    if (!same)
      return fmt::format("file {} does not read back as inserted", pei::FormatGuid(name));
  }
  return std::nullopt;
}

// Every file placed, read back from the edited image, must be the bytes
// written (a live file of that name somewhere, inside compressed data
// too), and no live file may carry a removed name (in the volume named, if
// one is).
std::optional<std::string> CheckReadBack(const FirmwareImage &reread,
                                         const std::vector<Bytes> &placed,
                                         const std::vector<EFI_GUID> &removed,
                                         const std::optional<EFI_GUID> &removed_in) {
  for (const Bytes &expected : placed) {
    const EFI_GUID name = FileName(expected);
    bool same = false;
    ForEachVolume(reread.volumes, [&](const Volume &v) {
      const File *f = v.FindFile(name);
      // One volume with matching bytes is enough; a file of the same name but other content
      // elsewhere does no harm.
      same = same ||
             (f && std::equal(expected.begin(), expected.end(), f->bytes.begin(), f->bytes.end()));
    });
    if (!same)
      return fmt::format("file {} does not read back as written", pei::FormatGuid(name));
  }
  for (const EFI_GUID &name : removed) {
    bool found = false;
    ForEachVolume(reread.volumes, [&](const Volume &v) {
      const bool in_scope = !removed_in || (v.name && pei::SameGuid(*v.name, *removed_in));
      found = found || (in_scope && v.FindFile(name));
    });
    if (found)
      return fmt::format("file {} is still there after its removal", pei::FormatGuid(name));
  }
  return std::nullopt;
}

} // namespace

// Checks the request first, then edits, then verifies. The image and notes are moved into the
// result on the last lines, so every earlier return carries an error and no partly edited image.
EditResult EditFirmware(std::span<const std::uint8_t> image, const FirmwareEdits &edits) {
  EditResult result;
  const FirmwareImage parsed = ReadFirmware(image);
  if (!parsed.ok()) {
    result.error = "the firmware image is not sound: " + parsed.findings.front().message;
    return result;
  }
  const Volume *target = nullptr;
  if (!edits.insert.empty()) {
    target = FindTarget(parsed, edits, result.error);
    if (!target)
      return result;
    if (auto problem = CheckInsertions(edits, *target)) {
      result.error = *problem;
      return result;
    }
  }
  for (std::size_t i = 0; i < edits.replace.size(); ++i) {
    const FfsFileRead read = ReadFfsFile(edits.replace[i]);
    if (!read.ok()) {
      result.error =
          fmt::format("file {} to replace with is not a sound FFS file: {}", i + 1,
                      read.findings.empty() ? "unreadable" : read.findings.front().message);
      return result;
    }
    // IndexOf gives the first entry of that name, so any other index than `i` means a duplicate:
    // for names A, B, A the third file finds 0 instead of 2.
    if (IndexOf(edits.replace, read.file->name) != i) {
      result.error =
          fmt::format("two files to replace with are named {}", pei::FormatGuid(read.file->name));
      return result;
    }
    if (read.file->deleted) {
      result.error = fmt::format("file {} to replace with ({}) is marked deleted (state 0x{:02X})",
                                 i + 1, pei::FormatGuid(read.file->name), read.file->state);
      return result;
    }
  }
  // Without this check a wrong volume name would surface later as a file that was not found.
  if (edits.remove_replace_in && !FindVolume(parsed.volumes, *edits.remove_replace_in)) {
    result.error = fmt::format("no volume named {} to remove or replace files in",
                               pei::FormatGuid(*edits.remove_replace_in));
    return result;
  }
  // A base given by the caller wins over the one derived from the image. With neither, placed
  // images keep their base and a note says so.
  const std::optional<std::uint64_t> flash_base =
      edits.flash_base ? edits.flash_base : ImageFlashBase(image, parsed);
  Editor editor(edits, target, image, flash_base);
  Bytes out(image.begin(), image.end());
  // These are the outermost volumes; nested ones are reached through their sections. Each edited
  // copy is as long as the original and goes back to the same offset, so bytes outside the volumes
  // stay as they were.
  for (const Volume &v : parsed.volumes) {
    std::optional<Bytes> edited = editor.EditVolume(v);
    if (!editor.error.empty()) {
      result.error = editor.error;
      return result;
    }
    if (edited)
      std::copy(edited->begin(), edited->end(),
                out.begin() + static_cast<std::ptrdiff_t>(v.offset));
  }
  if (auto missing = editor.Unapplied()) {
    result.error = *missing;
    return result;
  }
  // Parsing the output anew puts the sizes, checksums and layout written above through the same
  // reader as the input, before the two content checks that follow.
  const FirmwareImage reread = ReadFirmware(out);
  if (!reread.ok()) {
    result.error = "the edited image does not read back sound: " + reread.findings.front().message;
    return result;
  }
  if (target) {
    if (auto problem = CheckInserted(parsed, reread, edits, *target, editor.placed)) {
      result.error = *problem;
      return result;
    }
  }
  if (auto problem = CheckReadBack(reread, editor.placed, edits.remove, edits.remove_replace_in)) {
    result.error = *problem;
    return result;
  }
  result.notes = std::move(editor.notes);
  result.image = std::move(out);
  result.files_retyped = editor.files_retyped;
  result.volumes_emptied = editor.volumes_emptied;
  return result;
}

} // namespace fv
