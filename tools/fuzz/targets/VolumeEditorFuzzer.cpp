// libFuzzer: the volume editor on arbitrary images. The first 8 bytes choose
// the edits (which to make, which of the image's own files to retype and
// volumes to empty or insert into, what file to insert); the rest is the
// image, its checksums made right again. Besides any crash or sanitizer report, a finding is an
// edit that hands back an image of another size, one that does not read back sound, or one that an
// empty edit would change again; a refusal is just an answer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Checksums.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareEdit.h"
#include "FirmwareReader.h"
#include "LittleEndian.h"

namespace {

constexpr std::size_t kControl = 8; // a multiple of 8: volumes start on 8-byte boundaries
// Recompressing is the slow part: an image whose LZMA sections decode to more
// than this is left out, so that an input never times out.
constexpr std::uint64_t kMaxDecoded = 1u << 20;

enum Choice : std::uint8_t {
  kInsert = 1,
  kRetype = 2,
  kEmpty = 4,
  kIntoNamed = 8,
  kInsertPeiCore = 16,
  kInsertDeleted = 32,
  kInsertTwo = 64,
};

struct Contents {
  std::vector<EFI_GUID> files, volumes; // volumes by name
  std::uint64_t decoded = 0;
};

void Collect(const std::vector<fv::Section> &sections, Contents &c) {
  for (const fv::Section &s : sections) {
    if (s.decoded)
      c.decoded += s.decoded->size();
    Collect(s.sections, c);
  }
}

Contents Survey(const fv::FirmwareImage &image) {
  Contents c;
  fv::ForEachVolume(image.volumes, [&](const fv::Volume &v) {
    if (v.name)
      c.volumes.push_back(*v.name);
    for (const fv::File &f : v.files) {
      if (!f.deleted && f.type != fv::format::kFileTypePad)
        c.files.push_back(f.name);
      Collect(f.sections, c);
    }
  });
  return c;
}

// Most mutations break a checksum, and an unsound image is refused before
// any edit is tried: the checksums of the volumes and files that lie in the
// input's own bytes (not in LZMA data) are made right again, headers first
// and then files from the innermost out, so that the edits meet the mutated
// sizes, types, states and nesting.
void Reseal(std::vector<std::uint8_t> &image) {
  const fv::FirmwareImage read = fv::ReadFirmware(image);
  const std::uint8_t *begin = image.data();
  auto inside = [&](std::span<const std::uint8_t> s) {
    return s.data() >= begin && s.data() + s.size() <= begin + image.size();
  };
  auto mutable_span = [&](std::span<const std::uint8_t> s) {
    return std::span(image).subspan(static_cast<std::size_t>(s.data() - begin), s.size());
  };
  std::vector<std::span<const std::uint8_t>> files;
  fv::ForEachVolume(read.volumes, [&](const fv::Volume &v) {
    if (!inside(v.bytes))
      return;
    const auto header = mutable_span(v.bytes.first(v.header_length));
    le::Write(header.subspan(fv::format::kChecksumOffset, 2), fv::VolumeHeaderChecksum(header));
    for (const fv::File &f : v.files)
      files.push_back(f.bytes);
  });
  std::sort(files.begin(), files.end(),
            [](const auto &a, const auto &b) { return a.size() < b.size(); });
  for (const auto &f : files)
    fv::SealFile(mutable_span(f));
}

std::vector<std::uint8_t> FileToInsert(const std::uint8_t *control, std::uint8_t variant) {
  EFI_GUID name = {0x5E1F0000u + control[7], 0x3C2B, 0x4D1A, {0x9E, 0x8F, 0, 0, 0, 0, 0, variant}};
  const std::size_t pe_bytes = (control[5] | control[6] << 8) % 4096;
  std::vector<std::uint8_t> pe(pe_bytes, 0x5A);
  std::vector<std::uint8_t> body;
  const std::uint32_t alignment = 1u << (control[4] % 13);
  fv::AppendAlignedSection(body, fv::format::kSectionPe32, pe, alignment);
  const std::uint8_t type =
      control[0] & kInsertPeiCore ? fv::format::kFileTypePeiCore : fv::format::kFileTypePeim;
  std::vector<std::uint8_t> file =
      fv::MakeFile(name, type, fv::AlignmentAttributes(alignment), body);
  if (control[0] & kInsertDeleted)
    file[fv::format::kFileStateOffset] &= static_cast<std::uint8_t>(~fv::format::kStateDeleted);
  return file;
}

fv::FirmwareEdits ChooseEdits(const std::uint8_t *control, const Contents &contents) {
  fv::FirmwareEdits edits;
  if (control[0] & kInsert) {
    edits.insert.push_back(FileToInsert(control, 0));
    if (control[0] & kInsertTwo)
      edits.insert.push_back(FileToInsert(control, 1));
  }
  if ((control[0] & kRetype) && !contents.files.empty())
    edits.retype_to_raw.push_back(contents.files[control[1] % contents.files.size()]);
  if ((control[0] & kEmpty) && !contents.volumes.empty())
    edits.empty_volumes.push_back(contents.volumes[control[2] % contents.volumes.size()]);
  if ((control[0] & kIntoNamed) && !contents.volumes.empty())
    edits.insert_into = contents.volumes[control[3] % contents.volumes.size()];
  return edits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kControl)
    return 0;
  const std::uint8_t *control = data;
  std::vector<std::uint8_t> image(data + kControl, data + size);
  Reseal(image);
  const Contents contents = Survey(fv::ReadFirmware(image));
  if (contents.decoded > kMaxDecoded)
    return 0;

  const fv::FirmwareEdits edits = ChooseEdits(control, contents);
  const fv::EditResult result = fv::EditFirmware(image, edits);
  if (!result.image) {
    if (result.error.empty())
      __builtin_trap(); // a refusal always says why
    return 0;
  }
  const std::vector<std::uint8_t> &edited = *result.image;
  if (edited.size() != image.size())
    __builtin_trap();
  if (!fv::ReadFirmware(edited).ok())
    __builtin_trap();
  const fv::EditResult again = fv::EditFirmware(edited, {});
  if (!again.image || *again.image != edited)
    __builtin_trap();
  return 0;
}
