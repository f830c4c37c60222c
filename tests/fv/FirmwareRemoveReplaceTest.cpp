// Removal and replacement judged by reading the result back: a removed file
// is gone and every other file is where it was with the same bytes; a
// replacement is in the old place when it fits there, else in the free
// space with the old place padded; nested in LZMA data too. Refusals name
// what is wrong and give no image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareEdit.h"
#include "FirmwareReader.h"
#include "FvFixtures.h"

namespace {

using namespace fvtest;

// Edits images through EditFirmware and reads the result back, comparing files by name, offset and
// bytes with the image before the edit. ThreePeims gives one volume with a file that has a
// neighbour after it and a last file followed by free space, which is the difference the placement
// cases turn on. Further tests repeat removal and replacement inside compressed data and between
// two volumes sharing a file name. The last table expects each bad request to give an error and no
// image. Images used as input are themselves made by inserting files with the editor, so a broken
// insertion fails these tests too.
const EFI_GUID kA = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6D01");
const EFI_GUID kB = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6D02");
const EFI_GUID kC = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6D03");

// One volume holding the PEIMs A, B and C, laid out by the editor.
Bytes ThreePeims() {
  fv::FirmwareEdits edits;
  edits.insert_into = kOuterName;
  // The order matters: the tests rely on B lying between A and C, and on C being the last file.
  // B's 300 image bytes also set it apart in size from the other two.
  edits.insert = {Peim(kA), Peim(kB, 300), Peim(kC)};
  return *fv::EditFirmware(fv::MakeVolume(0x8000, kOuterName), edits).image;
}

// The same file with other bytes of the same size.
Bytes Changed(Bytes file) {
  // The file data starts at 24 and the PE32 data 64 bytes later, at 88, so byte 100 is the image's
  // byte 12: no header or section size is touched.
  file[100] ^= 0x01;
  // Recomputes the checksums, without which the file might no longer read as sound.
  fv::SealFile(file);
  return file;
}

const fv::Volume &OnlyVolume(const fv::FirmwareImage &image) {
  // An EXPECT, since the ASSERT forms return nothing and cannot be used in a function with a
  // result.
  EXPECT_TRUE(image.ok()) << (image.findings.empty() ? "" : image.findings.front().message);
  // The reference points into the argument, so callers keep the FirmwareImage in a variable for as
  // long as they use the volume.
  return image.volumes.at(0);
}

TEST(FirmwareRemoveReplace, NothingElseMoves) {
  const Bytes image = ThreePeims();
  const fv::FirmwareImage before_read = fv::ReadFirmware(image);
  const fv::Volume &before = OnlyVolume(before_read);
  const fv::File &b = *before.FindFile(kB), &c = *before.FindFile(kC);
  // Ten or more times the old image bytes. B cannot grow where it is because C follows it, while C
  // can run on into the free space.
  Bytes grown_b = Peim(kB, 3000), grown_c = Peim(kC, 3000);
  struct Case {
    const char *name;
    std::function<void(fv::FirmwareEdits &)> edit;
    std::optional<EFI_GUID> gone;
    std::optional<Bytes> placed;     // the replacement, as it must read back
    // When a placed file leaves this empty, it must lie at or after the old start of the free
    // space.
    std::optional<std::uint64_t> at; // where it must lie
    // Zero means not checked. Removing B leaves this where it was, since C still follows; removing
    // C moves it back to C's offset.
    std::uint64_t free_offset;       // where the free space must start
  } cases[] = {
      {"B removed: a pad file in its place",
       [](auto &e) {
         e.remove = {kB, kB};
       }, // named twice, removed once
       kB,
       {},
       {},
       before.free_offset},
      {"C, the last, removed: its place is free space",
       [](auto &e) { e.remove = {kC}; },
       kC,
       {},
       {},
       c.offset},
      {"B replaced by a file of its size: in place",
       [&](auto &e) { e.replace = {Changed(Peim(kB, 300))}; },
       {},
       Changed(Peim(kB, 300)),
       b.offset,
       before.free_offset},
      {"B replaced by a larger file: into the free space",
       [&](auto &e) { e.replace = {grown_b}; },
       {},
       grown_b,
       {},
       0},
      {"C, the last, replaced by a larger file: in place",
       [&](auto &e) { e.replace = {grown_c}; },
       {},
       grown_c,
       c.offset,
       0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fv::FirmwareEdits edits;
    k.edit(edits);
    const fv::EditResult result = fv::EditFirmware(image, edits);
    ASSERT_TRUE(result.image) << result.error;
    const fv::FirmwareImage after_read = fv::ReadFirmware(*result.image);
    const fv::Volume &after = OnlyVolume(after_read);
    const EFI_GUID changed = k.gone ? *k.gone : kB;
    // An FFS file opens with its name GUID, so the replacement itself tells which file was
    // touched. That is what picks C over the default B in the last row.
    const EFI_GUID touched =
        k.placed ? EFI_GUID(*reinterpret_cast<const EFI_GUID *>(k.placed->data())) : changed;
    // Pad files are passed over because the editor may add, resize or drop them; every other
    // untouched file must keep its offset and bytes.
    for (const fv::File &f : before.files) {
      if (f.type == fv::format::kFileTypePad || pei::SameGuid(f.name, touched))
        continue;
      const fv::File *same = after.FindFile(f.name);
      ASSERT_NE(same, nullptr);
      EXPECT_EQ(same->offset, f.offset);
      EXPECT_TRUE(
          std::equal(f.bytes.begin(), f.bytes.end(), same->bytes.begin(), same->bytes.end()));
    }
    if (k.gone) {
      EXPECT_EQ(after.FindFile(*k.gone), nullptr);
      const fv::File &old = *before.FindFile(*k.gone);
      // Starts 24 bytes in because a pad file's header may now stand there. The volume begins at
      // image offset 0, so file offsets index the image directly.
      EXPECT_TRUE(
          std::all_of(result.image->begin() + static_cast<std::ptrdiff_t>(old.offset + 24),
                      result.image->begin() + static_cast<std::ptrdiff_t>(old.offset + old.size),
                      [](std::uint8_t byte) { return byte == 0xFF; }))
          << "the removed file's data is erased";
    }
    if (k.placed) {
      const fv::File *f = after.FindFile(touched);
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(std::equal(k.placed->begin(), k.placed->end(), f->bytes.begin(), f->bytes.end()));
      if (k.at)
        EXPECT_EQ(f->offset, *k.at);
      else
        EXPECT_GE(f->offset, before.free_offset);
    }
    if (k.free_offset != 0)
      EXPECT_EQ(after.free_offset, k.free_offset);
  }
}

TEST(FirmwareRemoveReplace, InsideLzmaData) {
  const Bytes image = SmallImage();
  Bytes core_body;
  // 5000 bytes instead of 100, so the replacement outgrows the old core, and the inner volume must
  // be compressed again into a section of another size.
  fv::AppendSection(core_body, fv::MakeSection(fv::format::kSectionPe32, Bytes(5000, 0x33)));
  const Bytes new_core = fv::MakeFile(kPeiCore, fv::format::kFileTypePeiCore, 0, core_body);
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "replaced");
    fv::FirmwareEdits edits;
    if (remove)
      edits.remove = {kPeiCore};
    else
      edits.replace = {new_core};
    const fv::EditResult result = fv::EditFirmware(image, edits);
    ASSERT_TRUE(result.image) << result.error;
    const fv::FirmwareImage reread = fv::ReadFirmware(*result.image);
    ASSERT_TRUE(reread.ok()) << reread.findings.front().message;
    // The inner volume is not in the top-level list: FindVolume has to reach it through the
    // decoded section.
    const fv::File *core = fv::FindVolume(reread.volumes, kInnerName)->FindFile(kPeiCore);
    if (remove) {
      EXPECT_EQ(core, nullptr);
    } else {
      ASSERT_NE(core, nullptr);
      EXPECT_TRUE(
          std::equal(new_core.begin(), new_core.end(), core->bytes.begin(), core->bytes.end()));
    }
  }
}

// Where two volumes hold a file of one name, the volume named says which.
TEST(FirmwareRemoveReplace, InTheVolumeNamed) {
  Bytes image = fv::MakeVolume(0x4000, kOuterName);
  const Bytes second = fv::MakeVolume(0x4000, kInnerName);
  image.insert(image.end(), second.begin(), second.end());
  for (const EFI_GUID &volume : {kOuterName, kInnerName}) {
    fv::FirmwareEdits edits;
    edits.insert_into = volume;
    edits.insert = {Peim(kPeim)};
    image = *fv::EditFirmware(image, edits).image;
  }
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "replaced");
    fv::FirmwareEdits edits;
    edits.remove_replace_in = kInnerName;
    // Differs from the file already there, so an edit that did nothing would not pass as a
    // replacement.
    const Bytes replacement = Changed(Peim(kPeim));
    if (remove)
      edits.remove = {kPeim};
    else
      edits.replace = {replacement};
    const fv::EditResult result = fv::EditFirmware(image, edits);
    ASSERT_TRUE(result.image) << result.error;
    const fv::FirmwareImage reread = fv::ReadFirmware(*result.image);
    ASSERT_TRUE(reread.ok());
    const Bytes kept = Peim(kPeim);
    const fv::File *outer = fv::FindVolume(reread.volumes, kOuterName)->FindFile(kPeim);
    ASSERT_NE(outer, nullptr);
    // The file of the same name in the volume that was not named must keep its original bytes.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), outer->bytes.begin(), outer->bytes.end()));
    const fv::File *inner = fv::FindVolume(reread.volumes, kInnerName)->FindFile(kPeim);
    if (remove) {
      EXPECT_EQ(inner, nullptr);
    } else {
      ASSERT_NE(inner, nullptr);
      EXPECT_TRUE(std::equal(replacement.begin(), replacement.end(), inner->bytes.begin(),
                             inner->bytes.end()));
    }
  }
}

TEST(FirmwareRemoveReplace, Refusals) {
  Bytes two = fv::MakeVolume(0x4000, kOuterName);
  const Bytes second = fv::MakeVolume(0x4000, kInnerName);
  two.insert(two.end(), second.begin(), second.end());
  for (const EFI_GUID &volume : {kOuterName, kInnerName}) {
    fv::FirmwareEdits edits;
    edits.insert_into = volume;
    edits.insert = {Peim(kPeim)};
    two = *fv::EditFirmware(two, edits).image;
  }
  Bytes damaged = Peim(kB);
  // Byte 26 is the high byte of the first section's size, which turns from 6 into 0x7F0006, far
  // past the end of the file.
  damaged[26] = 0x7F;
  const EFI_GUID unknown = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6DFF");
  struct Case {
    const char *name;
    Bytes image;
    std::function<void(fv::FirmwareEdits &)> edit;
    // Matched as a part of the message. The replacement with 0x7E00 image bytes is refused even
    // though B's old place is given up: 512 bytes of the 0x8000 would remain, and A and C alone
    // take 310 each.
    const char *error;
  } cases[] = {
      {"an unknown file to remove", ThreePeims(), [&](auto &e) { e.remove = {unknown}; },
       "no file named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6DFF to remove"},
      {"an unknown file to replace", ThreePeims(), [](auto &e) { e.replace = {Peim(kPeim)}; },
       "no file named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05 to replace"},
      {"a damaged replacement", ThreePeims(), [&](auto &e) { e.replace = {damaged}; },
       "file 1 to replace with is not a sound FFS file"},
      {"a volume that is not there", ThreePeims(),
       [&](auto &e) {
         e.remove = {kB};
         e.remove_replace_in = unknown;
       },
       "no volume named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6DFF to remove or replace files in"},
      {"a file the named volume lacks", ThreePeims(),
       [&](auto &e) {
         e.remove = {kB};
         e.remove_replace_in = kInnerName;
       },
       "no volume named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A02"},
      {"a name two volumes hold", two, [](auto &e) { e.remove = {kPeim}; },
       "2 files are named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05"},
      {"two replacements of one name", ThreePeims(),
       [](auto &e) {
         // Both files are sound and fit, so the shared name is the only reason to refuse them.
         e.replace = {Peim(kB, 300), Changed(Peim(kB, 300))};
       },
       "two files to replace with are named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6D02"},
      {"a replacement with no room", ThreePeims(), [](auto &e) { e.replace = {Peim(kB, 0x7E00)}; },
       "bytes free from"},
      // At a known address every image placed is rebased: bytes that are no
      // image cannot be.
      {"no image where one must run", ThreePeims(),
       [](auto &e) {
         // Without this address the same replacement is accepted in NothingElseMoves. The expected
         // text stops at 0xFFF0 because the remaining digits depend on where the file lands in the
         // volume.
         e.flash_base = 0xFFF00000;
         e.replace = {Changed(Peim(kB, 300))};
       },
       "its PE32 image cannot run at 0xFFF0"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fv::FirmwareEdits edits;
    k.edit(edits);
    const fv::EditResult result = fv::EditFirmware(k.image, edits);
    // A refusal must leave no image, so a caller cannot go on with a half-edited one.
    EXPECT_FALSE(result.image);
    EXPECT_NE(result.error.find(k.error), std::string::npos) << result.error;
  }
}

} // namespace
