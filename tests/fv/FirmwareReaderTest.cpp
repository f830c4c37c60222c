// The reader on damaged bytes: each kind of damage gives its own finding,
// and no damage at all, random or systematic, makes it read out of bounds
// (this test runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Checksums.h"
#include "Depex.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareEdit.h"
#include "FirmwareReader.h"
#include "FvFixtures.h"
#include "LittleEndian.h"

namespace {

using namespace fvtest;

// Builds sound volumes and files, reads them with ReadFirmware, ReadFfsFile or DecodeDepex, and
// checks the resulting tree or the finding reported. Most tests are tables: a row supplies bytes,
// or a function that damages a fresh image, and the text or check name expected, with a null
// finding standing for a sound read. Damage is made by patching raw offsets, so the layouts of
// SmallImage and Peim are shared knowledge, and a checksum has to be mended whenever the intended
// fault lies behind it. The random test has no expectations of its own and relies on the
// sanitizers. The builder and the large-file header are checked by reading their output back.
TEST(FirmwareReader, SmallImageReadsAsBuilt) {
  const Bytes image = SmallImage();
  const fv::FirmwareImage read = fv::ReadFirmware(image);
  // The streamed message is evaluated only when the assertion fails, so front() is not called on
  // the empty findings of a sound image.
  ASSERT_TRUE(read.ok()) << read.findings.front().message;
  ASSERT_EQ(read.volumes.size(), 1u);
  const fv::Volume &outer = read.volumes[0];
  ASSERT_EQ(outer.files.size(), 1u);
  const fv::Section &lzma = outer.files[0].sections.at(0);
  ASSERT_TRUE(lzma.decoded);
  ASSERT_EQ(lzma.sections.size(), 2u);
  // at() throws if the tree has another shape, which fails the test instead of indexing past the
  // end.
  const fv::Volume &inner = lzma.sections[1].volumes.at(0);
  EXPECT_TRUE(inner.name && pei::SameGuid(*inner.name, kInnerName));
  ASSERT_EQ(inner.files.size(), 1u);
  EXPECT_EQ(inner.files[0].type, fv::format::kFileTypePeiCore);
}

TEST(FirmwareReader, LoneFfsFileAndDepex) {
  // Peim lays out DEPEX, pad, PE32 and name as sections 0 to 3. The DEPEX takes 6 bytes, the pad
  // starts at 8 and takes 4 + 48, so the PE32 header starts at 60 and its data at 64.
  const Bytes peim = Peim(kPeim);
  const fv::FfsFileRead read = fv::ReadFfsFile(peim);
  ASSERT_TRUE(read.ok()) << read.findings.front().message;
  EXPECT_EQ(read.file->UiName(), "TestPeim");
  EXPECT_EQ(fv::DepexText(read.file->sections.at(0).depex), "TRUE END");
  // The PE32 data 64 bytes into the file data.
  EXPECT_EQ(read.file->sections.at(2).offset + 4, 64u);
}

TEST(FirmwareReader, DepexProblems) {
  // A whole PUSH is the opcode and a 16-byte GUID. The row that uses it takes the first 10 bytes,
  // which leaves 9 of the GUID's 16.
  const std::uint8_t push[17] = {fv::format::kDepexPush};
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char *problem;
  } cases[] = {
      {{}, "empty expression"},
      {{fv::format::kDepexTrue}, "no END"},
      {{fv::format::kDepexAnd, fv::format::kDepexEnd}, "AND needs two operands"},
      {{fv::format::kDepexTrue, fv::format::kDepexTrue, fv::format::kDepexEnd},
       "END leaves 2 values"},
      {{push, push + 10}, "PUSH at offset 0 is cut off"},
      {{0x0A}, "unknown opcode 0x0A"},
      {{fv::format::kDepexTrue, fv::format::kDepexEnd, fv::format::kDepexEnd},
       "1 bytes follow END"},
      {{fv::format::kDepexSor, fv::format::kDepexTrue, fv::format::kDepexEnd},
       "SOR has no meaning in a PEI"},
  };
  for (const Case &c : cases) {
    const fv::DepexRead read = fv::DecodeDepex(c.bytes, fv::DepexKind::Pei);
    ASSERT_FALSE(read.problems.empty()) << c.problem;
    // Only the first problem is compared, so the order in which DecodeDepex reports problems
    // matters here.
    EXPECT_NE(read.problems.front().find(c.problem), std::string::npos) << read.problems.front();
  }
}

// The header checksum of a volume at the start, after its header changed.
void Reseal(Bytes &b) {
  const std::uint16_t sum = fv::VolumeHeaderChecksum(std::span(b).first(0x48));
  // The checksum field is the 16-bit value at offset 50, low byte first. Rows that alter other
  // header fields call this so that the altered field, not the checksum, is the first finding.
  b[50] = static_cast<std::uint8_t>(sum);
  b[51] = static_cast<std::uint8_t>(sum >> 8);
}

// Offsets in SmallImage: the outer volume's header (0x48 bytes), its pad
// file with the extended header, the volume-image file at 0x78 and its
// LZMA section at 0x90.
TEST(FirmwareReader, EachDamageHasItsFinding) {
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    // The name of the first finding expected. The FvLength row leaves the header checksum stale
    // and still expects fv-length, so the length has to be reported ahead of the checksum. The
    // state row needs no mending, since the FFS header checksum leaves the state byte out; with
    // erase polarity 1, 0xFC has the bit for valid data still unwritten. Filling bytes 5 to 12 of
    // the LZMA header with 0xFF is that format's mark for an unknown size.
    const char *check;
  } cases[] = {
      {"header checksum", [](Bytes &b) { b[50] ^= 1; }, "fv-checksum"},
      {"FvLength past the end", [](Bytes &b) { b[34] = 0x10; }, "fv-length"},
      {"block map", [](Bytes &b) { b[56] = 3, Reseal(b); }, "fv-block-map"},
      {"extended header outside", [](Bytes &b) { b[53] = 0xFF, Reseal(b); }, "fv-ext-header"},
      {"file header checksum", [](Bytes &b) { b[0x78] ^= 1; }, "ffs-header-checksum"},
      {"file checksum", [](Bytes &b) { b[0x78 + 17] = 0x55; }, "ffs-file-checksum"},
      {"file size past the volume",
       [](Bytes &b) {
         // Byte 22 is the high byte of the 24-bit file size and was 0, so the size grows by
         // 0x100000, past the 64 KiB volume.
         b[0x78 + 22] = 0x10;
         // Taking the same 0x10 off the header checksum byte keeps the header's sum at zero, so
         // the read gets as far as the size.
         b[0x78 + 16] -= 0x10;
       },
       "ffs-size"},
      {"state", [](Bytes &b) { b[0x78 + 23] = 0xFC; }, "ffs-state"},
      {"section size past the file", [](Bytes &b) { b[0x90 + 2] = 0x10; }, "section-size"},
      {"garbage LZMA",
       [](Bytes &b) { std::fill(b.begin() + 0xA8 + 13, b.begin() + 0xA8 + 40, 0x33); }, "lzma"},
      {"LZMA size unknown",
       [](Bytes &b) { std::fill(b.begin() + 0xA8 + 5, b.begin() + 0xA8 + 13, 0xFF); }, "lzma"},
      {"free space written", [](Bytes &b) { b[0x8000] = 0; }, "fv-free-space"},
      {"signature gone", [](Bytes &b) { b[40] = 'X'; }, "no-volume"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each row, so that damage does not add up.
    Bytes image = SmallImage();
    c.damage(image);
    const fv::FirmwareImage read = fv::ReadFirmware(image);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.findings.front().check, c.check) << read.findings.front().message;
  }
}

// A volume of 0x1000 bytes whose block map holds `entries`, then the
// terminating entry; no extended header, no files.
Bytes VolumeWithBlockMap(const std::vector<std::pair<std::uint32_t, std::uint32_t>> &entries) {
  Bytes v = fv::MakeVolume(0x1000, kOuterName);
  // Each entry takes 8 bytes and one more is needed for the terminator: a single entry gives 56 +
  // 16 = 72, or 0x48.
  const std::size_t header = fv::format::kBlockMapOffset + 8 * (entries.size() + 1);
  // Wipes everything MakeVolume put after the fixed header fields, the extended header and its pad
  // file included, to 0xFF, which reads as free space.
  std::fill(v.begin() + fv::format::kBlockMapOffset, v.end(), 0xFF);
  // The zeros left after the last entry written below are the terminating entry.
  std::fill(v.begin() + fv::format::kBlockMapOffset, v.begin() + header, 0);
  // Only the low byte is written, so the header must stay under 256 bytes, which allows at most 23
  // entries.
  v[fv::format::kHeaderLengthOffset] = static_cast<std::uint8_t>(header);
  // An offset of zero means there is no extended header; the old one would point into the erased
  // bytes.
  v[fv::format::kExtHeaderOffsetOffset] = v[fv::format::kExtHeaderOffsetOffset + 1] = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    le::Write(std::span(v).subspan(fv::format::kBlockMapOffset + 8 * i, 4), entries[i].first);
    le::Write(std::span(v).subspan(fv::format::kBlockMapOffset + 8 * i + 4, 4), entries[i].second);
  }
  // The checksum comes last, because it covers the length, the offset and the entries set above.
  v[fv::format::kChecksumOffset] = v[fv::format::kChecksumOffset + 1] = 0;
  le::Write(std::span(v).subspan(fv::format::kChecksumOffset, 2),
            fv::VolumeHeaderChecksum(std::span(v).first(header)));
  return v;
}

// The entries' sum must be FvLength exactly, however large the entries.
TEST(FirmwareReader, BlockMapCoversTheVolumeExactly) {
  struct Case {
    const char *name;
    // Pairs of block count and block size. Two entries: 2 * 0x200 + 3 * 0x400 = 0x1000. In the
    // last row a sum kept in 64 bits would wrap to exactly 0x1000 and look sound.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    const char *finding; // nothing when sound
  } cases[] = {
      {"one entry", {{1, 0x1000}}, nullptr},
      {"two entries", {{2, 0x200}, {3, 0x400}}, nullptr},
      {"short", {{1, 0x800}}, "covers 0x800 bytes"},
      // (2^32-1)^2 + 2 (2^32-1) + 0x1001 = 2^64 + 0x1000
      {"past 2^64 by FvLength",
       {{0xFFFFFFFF, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {1, 0x1001}},
       "covers more than 2^64 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes volume = VolumeWithBlockMap(c.entries);
    const fv::FirmwareImage read = fv::ReadFirmware(volume);
    if (!c.finding) {
      EXPECT_TRUE(read.ok()) << read.findings.front().message;
      continue;
    }
    // Exactly one finding: a wrong block map must not set off others.
    ASSERT_EQ(read.findings.size(), 1u);
    EXPECT_EQ(read.findings[0].check, "fv-block-map");
    EXPECT_NE(read.findings[0].message.find(c.finding), std::string::npos)
        << read.findings[0].message;
  }
}

// USER_INTERFACE and VERSION text: a surrogate pair is one character, a
// lone surrogate is U+FFFD and a finding.
TEST(FirmwareReader, SectionTextDecodesUtf16) {
  struct Case {
    const char *name;
    std::uint8_t type;
    std::u16string text;
    // The expected bytes of the lone high surrogate are split into two literals because a hex
    // escape takes in every hex digit after it, and b is one.
    const char *utf8;
    const char *finding;
  } cases[] = {
      {"a pair in a name", fv::format::kSectionUserInterface, u"a\U0001F600", "a\xF0\x9F\x98\x80",
       nullptr},
      {"a pair in a version", fv::format::kSectionVersion, u"1\U00010348", "1\xF0\x90\x8D\x88",
       nullptr},
      {"a lone high surrogate in a name",
       fv::format::kSectionUserInterface,
       {u'a', char16_t(0xD83D), u'b'},
       "a\xEF\xBF\xBD"
       "b",
       "section-ui"},
      {"a lone low surrogate in a version",
       fv::format::kSectionVersion,
       {char16_t(0xDE00)},
       "\xEF\xBF\xBD",
       "section-version"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body;
    // VERSION data starts with a build number, here 7, which must not show up in the decoded text;
    // a name section is text alone.
    const Bytes data =
        c.type == fv::format::kSectionVersion ? fv::VersionData(7, c.text) : fv::Utf16Z(c.text);
    fv::AppendSection(body, fv::MakeSection(c.type, data));
    const Bytes file = fv::MakeFile(kPeim, fv::format::kFileTypeFreeform, 0, body);
    const fv::FfsFileRead read = fv::ReadFfsFile(file);
    // Checks for the file rather than ok(), since a bad surrogate is a finding that still leaves
    // the file readable.
    ASSERT_TRUE(read.file);
    EXPECT_EQ(read.file->sections.at(0).text, c.utf8);
    if (!c.finding) {
      EXPECT_TRUE(read.ok()) << read.findings.front().message;
    } else {
      ASSERT_EQ(read.findings.size(), 1u);
      EXPECT_EQ(read.findings[0].check, c.finding);
      EXPECT_NE(read.findings[0].message.find("without its partner"), std::string::npos);
    }
  }
}

// Past each limit on what is built from the bytes, the rest is not read and
// a finding says which limit it was.
TEST(FirmwareReader, LimitsOnWhatIsBuilt) {
  const Bytes tiny = fv::MakeSection(fv::format::kSectionRaw, {});
  // Four opcodes, END counted: two files make 8, which is why a limit of 8 passes and 7 does not.
  const Bytes expression = {fv::format::kDepexTrue, fv::format::kDepexTrue, fv::format::kDepexAnd,
                            fv::format::kDepexEnd};
  const Bytes depex = fv::MakeSection(fv::format::kSectionPeiDepex, expression);
  auto volume_of = [](std::size_t files, const Bytes &section) {
    Bytes v = fv::MakeVolume(0x4000, kOuterName);
    std::uint64_t at = 0x78;
    for (std::size_t i = 0; i < files; ++i) {
      EFI_GUID name = kPeim;
      // Gives each file a name of its own.
      name.Data1 += static_cast<std::uint32_t>(i);
      const Bytes file = fv::MakeFile(name, fv::format::kFileTypeFreeform, 0, section);
      Place(v, at, file);
      // Files start on 8-byte boundaries. The first file holding one empty section is 24 + 4 = 28
      // bytes, so it ends at 0x94 and the next starts at 0x98.
      at = (at + file.size() + 7) / 8 * 8;
    }
    return v;
  };
  Bytes two_sections = tiny;
  fv::AppendSection(two_sections, tiny);
  struct Case {
    const char *name;
    Bytes image;
    fv::ReadLimits limits;
    // The limits count over the whole image, not per file. With 4 sections allowed and two in each
    // of three files, the third file is still listed but has no sections. The DEPEX section that
    // passes the opcode limit is itself still counted.
    std::size_t files, sections; // read
    const char *finding;         // nothing when within every limit
  } cases[] = {
      {"files at the limit", volume_of(3, tiny), {.max_files = 3}, 3, 3, nullptr},
      {"a file past it", volume_of(4, tiny), {.max_files = 3}, 3, 3, "more than 3 files"},
      {"sections at the limit", volume_of(2, two_sections), {.max_sections = 4}, 2, 4, nullptr},
      {"a section past it",
       volume_of(3, two_sections),
       {.max_sections = 4},
       3,
       4,
       "more than 4 sections"},
      {"opcodes at the limit", volume_of(2, depex), {.max_depex_opcodes = 8}, 2, 2, nullptr},
      {"an opcode past it",
       volume_of(2, depex),
       {.max_depex_opcodes = 7},
       2,
       2,
       "more than 7 DEPEX opcodes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fv::FirmwareImage read = fv::ReadFirmware(c.image, c.limits);
    ASSERT_EQ(read.volumes.size(), 1u);
    const auto &files = read.volumes[0].files;
    EXPECT_EQ(files.size(), c.files);
    std::size_t sections = 0;
    for (const fv::File &f : files)
      sections += f.sections.size();
    EXPECT_EQ(sections, c.sections);
    if (!c.finding) {
      EXPECT_TRUE(read.ok()) << read.findings.front().message;
      continue;
    }
    // One finding for the limit, however much was left unread.
    ASSERT_EQ(read.findings.size(), 1u);
    EXPECT_EQ(read.findings[0].check, "read-limit");
    EXPECT_NE(read.findings[0].message.find(c.finding), std::string::npos)
        << read.findings[0].message;
  }
}

TEST(FirmwareReader, NestingDeeperThanTheLimit) {
  Bytes inner = fv::MakeVolume(0x1000, kInnerName);
  for (int level = 0; level < 10; ++level) {
    Bytes body = fv::MakeSection(fv::format::kSectionVolumeImage, inner);
    // Adds 0x1000 bytes for the headers and rounds up to a multiple of 0x1000: the first outer
    // volume is 0x2000 bytes, and each level adds another 0x1000.
    Bytes outer = fv::MakeVolume((inner.size() + 0x1000 + 0xFFF) / 0x1000 * 0x1000, kOuterName);
    Place(outer, 0x78, fv::MakeFile(kCompressedFile, fv::format::kFileTypeVolumeImage, 0, body));
    // The volume just built is wrapped by the next round, so after the loop this name holds the
    // outermost one.
    inner = std::move(outer);
  }
  const fv::FirmwareImage read = fv::ReadFirmware(inner);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.findings.front().check, "nesting-depth");
}

TEST(FirmwareReader, RandomDamageNeverReadsOutOfBounds) {
  const Bytes image = SmallImage();
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 random(2026);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = image;
    // One to eight bytes are overwritten per round; a random value may equal the old one.
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i) {
      // Mostly the headers and the compressed section, where sizes live.
      const std::size_t at = random() % 4 ? random() % 0x200 : random() % damaged.size();
      damaged[at] = static_cast<std::uint8_t>(random());
    }
    (void)fv::ReadFirmware(damaged);
    (void)fv::ReadFfsFile(std::span(damaged).subspan(0x78, 0x200));
  }
  // Every cut from nothing to 0x3FF bytes, so the image ends in turn inside the volume header, the
  // pad file, and the file and section headers.
  for (std::size_t length = 0; length < 0x400; ++length)
    (void)fv::ReadFirmware(std::span(image).first(length));
}

} // namespace

namespace {

using namespace fvtest;

// Whatever precedes it, the aligned section's data lands on its alignment
// within the file data, and the file still reads back sound.
TEST(FfsBuilder, AlignedSectionDataLandsOnItsAlignment) {
  for (std::uint32_t alignment : {1u, 4u, 16u, 32u, 4096u}) {
    // A nonzero prefix gives a raw section of prefix + 3 bytes, 4 header bytes included, so the
    // body before the aligned section runs through 4 to 43 bytes; zero leaves it empty.
    for (std::size_t prefix = 0; prefix <= 40; ++prefix) {
      Bytes body;
      if (prefix != 0)
        fv::AppendSection(body, fv::MakeSection(fv::format::kSectionRaw, Bytes(prefix - 1, 0)));
      fv::AppendAlignedSection(body, fv::format::kSectionPe32, Bytes(64, 0x5A), alignment);
      const Bytes file =
          fv::MakeFile(kPeim, fv::format::kFileTypePeim, fv::AlignmentAttributes(alignment), body);
      const fv::FfsFileRead read = fv::ReadFfsFile(file);
      ASSERT_TRUE(read.ok()) << alignment << " after " << prefix;
      // The aligned section is looked up from the back, because padding may have been put before
      // it.
      const fv::Section &pe32 = read.file->sections.back();
      EXPECT_EQ(pe32.type, fv::format::kSectionPe32);
      EXPECT_EQ((pe32.offset + pe32.header_size) % alignment, 0u) << alignment << " " << prefix;
      // FFS attributes can express only certain alignments, so the file may get a larger one: 32
      // becomes 128.
      EXPECT_GE(read.file->alignment, alignment);
    }
  }
}

// A file with the large-file header: its size in the extension, its
// sections after 32 bytes.
TEST(FirmwareReader, LargeFileHeader) {
  const Bytes small = Peim(kPeim);
  Bytes large(small.begin(), small.begin() + 24);
  // Makes room for the 8-byte extended size after the ordinary 24-byte header; SealFile has to
  // fill it in.
  large.resize(32, 0);
  large.insert(large.end(), small.begin() + 24, small.end());
  // Set before sealing, so that SealFile treats the file as one with the large header and the
  // checksum covers the flag.
  large[fv::format::kFileAttributesOffset] |= fv::format::kAttribLargeFile;
  ASSERT_TRUE(fv::SealFile(large));
  const fv::FfsFileRead read = fv::ReadFfsFile(large);
  ASSERT_TRUE(read.ok()) << read.findings.front().message;
  EXPECT_EQ(read.file->header_size, 32u);
  EXPECT_EQ(read.file->size, large.size());
  EXPECT_EQ(read.file->UiName(), "TestPeim");
  // Only the firmware file system 3 knows the large-file header.
  fv::FirmwareEdits edits;
  edits.insert = {large};
  const fv::EditResult result = fv::EditFirmware(SmallImage(), edits);
  EXPECT_FALSE(result.image);
  EXPECT_NE(result.error.find("has the large-file header"), std::string::npos) << result.error;
}

} // namespace
