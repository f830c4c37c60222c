#include "FirmwareEdit.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "Checksums.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareReader.h"
#include "Guid.h"
#include "Lzma.h"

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

EFI_GUID FileName(const Bytes &file) {
  EFI_GUID name;
  std::memcpy(&name, file.data(), sizeof name);
  return name;
}

bool HoldsPeiCore(const Volume &v) {
  return std::any_of(v.files.begin(), v.files.end(), [](const File &f) {
    return !f.deleted && f.type == format::kFileTypePeiCore;
  });
}

class Editor {
public:
  Editor(const FirmwareEdits &edits, const Volume *target)
      : edits_(edits), target_(target), retyped_(edits.retype_to_raw.size()),
        emptied_(edits.empty_volumes.size()) {}

  std::string error;

  // The volume's new bytes (same length), or nothing when it is unchanged
  // or an error was set.
  std::optional<Bytes> EditVolume(const Volume &v);

  std::optional<std::string> Unapplied() const;

  std::size_t files_retyped = 0, volumes_emptied = 0;

private:
  std::optional<Bytes> EditSections(std::span<const std::uint8_t> area,
                                    const std::vector<Section> &sections);
  std::optional<Bytes> EditSection(const Section &s, std::span<const std::uint8_t> area);
  bool Insert(const Volume &v, Bytes &out, std::uint64_t &free_offset);

  const FirmwareEdits &edits_;
  const Volume *target_;
  std::vector<bool> retyped_, emptied_;
};

std::optional<Bytes> Editor::EditVolume(const Volume &v) {
  Bytes out(v.bytes.begin(), v.bytes.end());
  bool changed = false;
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
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(v.files_offset), out.end(), v.Erased());
    free_offset = v.files_offset;
    changed = true;
  } else {
    for (std::size_t index = 0; index < v.files.size(); ++index) {
      const File &f = v.files[index];
      if (f.deleted)
        continue;
      const auto file = std::span(out).subspan(f.offset, f.size);
      if (Contains(edits_.retype_to_raw, f.name)) {
        for (std::size_t i = 0; i < edits_.retype_to_raw.size(); ++i)
          retyped_[i] = retyped_[i] || pei::SameGuid(edits_.retype_to_raw[i], f.name);
        ++files_retyped;
        file[format::kFileTypeOffset] = format::kFileTypeRaw;
        SealFile(file);
        changed = true;
      }
      std::optional<Bytes> data = EditSections(f.data(), f.sections);
      if (!error.empty())
        return std::nullopt;
      if (!data)
        continue;
      changed = true;
      Bytes rewritten(file.begin(), file.begin() + f.header_size);
      rewritten.insert(rewritten.end(), data->begin(), data->end());
      if (!SealFile(rewritten)) {
        error = fmt::format("file {} would grow to 0x{:X} bytes, past what its header can state",
                            pei::FormatGuid(f.name), rewritten.size());
        return std::nullopt;
      }
      if (rewritten.size() != f.size) {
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
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(f.offset),
                  out.begin() + static_cast<std::ptrdiff_t>(
                                    std::max<std::uint64_t>(f.offset + f.size, free_offset)),
                  v.Erased());
        free_offset = std::min(format::AlignUp(f.offset + rewritten.size(), format::kFileAlignment),
                               v.length);
      }
      std::copy(rewritten.begin(), rewritten.end(),
                out.begin() + static_cast<std::ptrdiff_t>(f.offset));
    }
  }
  if (&v == target_) {
    if (!Insert(v, out, free_offset))
      return std::nullopt;
    changed = true;
  }
  if (!changed)
    return std::nullopt;
  return out;
}

bool Editor::Insert(const Volume &v, Bytes &out, std::uint64_t &free_offset) {
  for (const Bytes &file : edits_.insert) {
    const std::uint8_t attributes = file[format::kFileAttributesOffset];
    const std::uint64_t header = (attributes & format::kAttribLargeFile)
                                     ? format::kLargeFileHeaderSize
                                     : format::kFileHeaderSize;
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
    std::copy(file.begin(), file.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    out[at + format::kFileStateOffset] = ValidFileState(v.erase_polarity);
    free_offset = std::min(format::AlignUp(at + file.size(), format::kFileAlignment), v.length);
  }
  return true;
}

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
      out->resize(s.offset); // the last section
      out->insert(out->end(), replacement->begin(), replacement->end());
    }
  }
  return out;
}

std::optional<Bytes> Editor::EditSection(const Section &s, std::span<const std::uint8_t> area) {
  const auto whole = area.subspan(s.offset, s.size);
  if (s.type == format::kSectionVolumeImage && !s.volumes.empty()) {
    const Volume &inner = s.volumes.front();
    std::optional<Bytes> edited = EditVolume(inner);
    if (!edited)
      return std::nullopt;
    Bytes out(whole.begin(), whole.end());
    std::copy(edited->begin(), edited->end(),
              out.begin() + static_cast<std::ptrdiff_t>(s.header_size + inner.offset));
    return out;
  }
  if (s.type != format::kSectionGuidDefined || s.sections.empty())
    return std::nullopt;
  const auto payload = whole.subspan(s.guided_data_offset);
  std::optional<Bytes> content =
      s.decoded ? EditSections(*s.decoded, s.sections) : EditSections(payload, s.sections);
  if (!content)
    return std::nullopt;
  Bytes out(whole.begin(), whole.begin() + s.guided_data_offset);
  if (s.decoded) {
    LzmaResult packed = EncodeLzma(*content);
    if (!packed.bytes) {
      error = packed.error;
      return std::nullopt;
    }
    content = std::move(packed.bytes);
  }
  out.insert(out.end(), content->begin(), content->end());
  if (s.header_size == format::kSectionHeaderSize) {
    if (out.size() >= format::kSectionSizeInExtension) {
      error = fmt::format("a section at 0x{:X} would grow to 0x{:X} bytes, past what its header "
                          "can state",
                          s.offset, out.size());
      return std::nullopt;
    }
    for (unsigned i = 0; i < 3; ++i)
      out[i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
  } else {
    for (unsigned i = 0; i < 4; ++i)
      out[4 + i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
  }
  return out;
}

std::optional<std::string> Editor::Unapplied() const {
  for (std::size_t i = 0; i < retyped_.size(); ++i) {
    if (!retyped_[i])
      return fmt::format("no file named {} to retype", pei::FormatGuid(edits_.retype_to_raw[i]));
  }
  for (std::size_t i = 0; i < emptied_.size(); ++i) {
    if (!emptied_[i])
      return fmt::format("no volume named {} to empty", pei::FormatGuid(edits_.empty_volumes[i]));
  }
  return std::nullopt;
}

// The checks on what is to be inserted, before anything is laid out.
std::optional<std::string> CheckInsertions(const FirmwareEdits &edits, const Volume &target) {
  std::vector<EFI_GUID> names;
  // The core finds the first PEI core of a volume; a second one is never run.
  std::optional<EFI_GUID> pei_core;
  for (const File &f : target.files) {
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
    if (target.FindFile(name) || Contains(names, name)) {
      return fmt::format("volume {} would hold two files named {}", VolumeLabel(target),
                         pei::FormatGuid(name));
    }
    names.push_back(name);
  }
  return std::nullopt;
}

const Volume *FindTarget(const FirmwareImage &parsed, const FirmwareEdits &edits,
                         std::string &error) {
  const Volume *target = nullptr;
  if (edits.insert_into) {
    target = FindVolume(parsed.volumes, *edits.insert_into);
  } else {
    ForEachVolume(parsed.volumes, [&](const Volume &v) {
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
    path.resize(path.size() - 2);
  }
  return false;
}

bool PathInVolumes(const std::vector<Volume> &volumes, const Volume *target, TreePath &path) {
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    path.push_back(i);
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

// The inserted files, read back from the edited image, must be the bytes
// given, with the state byte of a valid file in that volume.
std::optional<std::string> CheckInserted(const FirmwareImage &parsed, const FirmwareImage &reread,
                                         const FirmwareEdits &edits, const Volume &before) {
  TreePath path;
  const Volume *target =
      PathInVolumes(parsed.volumes, &before, path) ? VolumeAtPath(reread.volumes, path) : nullptr;
  if (!target)
    return fmt::format("volume {} is not there after the edit", VolumeLabel(before));
  for (Bytes expected : edits.insert) {
    expected[format::kFileStateOffset] = ValidFileState(target->erase_polarity);
    const EFI_GUID name = FileName(expected);
    const bool same = std::any_of(target->files.begin(), target->files.end(), [&](const File &f) {
      return pei::SameGuid(f.name, name) &&
             std::equal(expected.begin(), expected.end(), f.bytes.begin(), f.bytes.end());
    });
    if (!same)
      return fmt::format("file {} does not read back as inserted", pei::FormatGuid(name));
  }
  return std::nullopt;
}

} // namespace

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
  Editor editor(edits, target);
  Bytes out(image.begin(), image.end());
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
  const FirmwareImage reread = ReadFirmware(out);
  if (!reread.ok()) {
    result.error = "the edited image does not read back sound: " + reread.findings.front().message;
    return result;
  }
  if (target) {
    if (auto problem = CheckInserted(parsed, reread, edits, *target)) {
      result.error = *problem;
      return result;
    }
  }
  result.image = std::move(out);
  result.files_retyped = editor.files_retyped;
  result.volumes_emptied = editor.volumes_emptied;
  return result;
}

} // namespace fv
