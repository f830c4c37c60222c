// Extraction judged against the bytes the fixtures were built from: a file
// nested in an LZMA section comes out as built, a file of a volume with
// erase polarity 0 comes out as a sound FFS file, a section comes out as its
// data; and every request that names nothing, or two things, is refused.
#include <gtest/gtest.h>

#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FirmwareEdit.h"
#include "FirmwareExtract.h"
#include "FirmwareReader.h"
#include "FvFixtures.h"

namespace {

using namespace fvtest;

// Builds small firmware images, asks ExtractFromFirmware for a file or one of its sections, and
// compares the bytes or the refusal with what the fixtures imply. Both extraction tests walk a
// table whose rows hold an image, a request and the expected outcome; the volume and the section
// type of a request may be left empty. PeiCoreFile repeats the recipe SmallImage uses for its
// innermost file, so the two must change together. The last test covers the text form of section
// types and needs no image.
Bytes PeiCoreFile(bool erase_polarity = true) {
  Bytes body;
  fv::AppendSection(body, fv::MakeSection(fv::format::kSectionPe32, Bytes(100, 0x11)));
  return fv::MakeFile(kPeiCore, fv::format::kFileTypePeiCore, 0, body, erase_polarity);
}

// Two volumes side by side, each holding the same PEIM (laid out, pad file
// and all, by the editor).
Bytes TwoVolumesSameFile() {
  Bytes image = fv::MakeVolume(0x4000, kOuterName);
  const Bytes second = fv::MakeVolume(0x4000, kInnerName);
  image.insert(image.end(), second.begin(), second.end());
  for (const EFI_GUID &volume : {kOuterName, kInnerName}) {
    fv::FirmwareEdits edits;
    edits.insert_into = volume;
    edits.insert = {Peim(kPeim)};
    // Each round edits the image the round before produced, so after the second both volumes hold
    // the PEIM.
    image = *fv::EditFirmware(image, edits).image;
  }
  return image;
}

TEST(FirmwareExtract, FilesAndSectionsComeOutAsBuilt) {
  Bytes zero_polarity = fv::MakeVolume(0x4000, kOuterName, false);
  // Place copies bytes and mends nothing, so the file must already be built for polarity 0. The
  // row using this volume still expects PeiCoreFile() with polarity 1: extraction has to convert
  // what depends on the polarity.
  Place(zero_polarity, 0x78, PeiCoreFile(false));
  Bytes pe(100, 0x11);
  struct Case {
    const char *name;
    Bytes image;
    fv::ExtractRequest request;
    Bytes expected;
  } cases[] = {
      {"a file inside an LZMA section's volume", SmallImage(), {kPeiCore, {}, {}}, PeiCoreFile()},
      {"the same, from the volume named", SmallImage(), {kPeiCore, kInnerName, {}}, PeiCoreFile()},
      {"a file of an erase-polarity-0 volume", zero_polarity, {kPeiCore, {}, {}}, PeiCoreFile()},
      {"a PE32 section's data", SmallImage(), {kPeiCore, {}, fv::format::kSectionPe32}, pe},
      {"the PEIM of one of two volumes",
       TwoVolumesSameFile(),
       {kPeim, kInnerName, {}},
       Peim(kPeim)},
      {"a UI section of that PEIM",
       TwoVolumesSameFile(),
       {kPeim, kOuterName, fv::format::kSectionUserInterface},
       fv::Utf16Z(u"TestPeim")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fv::ExtractResult result = fv::ExtractFromFirmware(c.image, c.request);
    ASSERT_TRUE(result.bytes) << result.error;
    EXPECT_EQ(*result.bytes, c.expected);
    // A section's data has no file header, so only a whole file is read back.
    if (!c.request.section_type)
      EXPECT_TRUE(fv::ReadFfsFile(*result.bytes).ok());
  }
}

TEST(FirmwareExtract, RefusesWhatNamesNothingOrTwoThings) {
  Bytes unsound = SmallImage();
  // 0x78 + 0x30 is 0xA8, the first byte after the 24-byte header of the LZMA section at 0x90.
  unsound[0x78 + 0x30] ^= 0xFF; // inside the compressed stream
  const EFI_GUID unknown = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFF");
  // The PEI core lies in the inner volume, which is nested in the outer one, yet asking for it in
  // the outer volume is refused: a named volume answers for its own files, not for those of nested
  // volumes.
  struct Case {
    const char *name;
    Bytes image;
    fv::ExtractRequest request;
    const char *error;
  } cases[] = {
      {"an unknown file",
       SmallImage(),
       {unknown, {}, {}},
       "no file named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFF"},
      {"a file of another volume",
       SmallImage(),
       {kPeiCore, kOuterName, {}},
       "no file named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A04 in volume"},
      {"an unknown volume",
       SmallImage(),
       {kPeiCore, unknown, {}},
       "no volume named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFF"},
      {"a section the file lacks",
       SmallImage(),
       {kPeiCore, {}, fv::format::kSectionTe},
       "holds no TE section"},
      {"a name two volumes hold",
       TwoVolumesSameFile(),
       {kPeim, {}, {}},
       "2 files are named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05"},
      {"an unsound image", unsound, {kPeiCore, {}, {}}, "the firmware image is not sound"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fv::ExtractResult result = fv::ExtractFromFirmware(c.image, c.request);
    EXPECT_FALSE(result.bytes);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
}

TEST(FirmwareExtract, SectionTypesByNameOrNumber) {
  // Names match in either case but only whole, so PE is not taken for PE32. Numbers are hex after
  // 0x, else decimal: 27 is 0x1B. Zero, a value past one byte, a bare 0x and a trailing space give
  // nothing.
  const std::pair<const char *, std::optional<std::uint8_t>> cases[] = {
      {"PE32", 0x10},      {"te", 0x12},          {"UI", 0x15},         {"user_interface", 0x15},
      {"0x19", 0x19},      {"27", 0x1B},          {"PEI_DEPEX", 0x1B},  {"0x", std::nullopt},
      {"0", std::nullopt}, {"256", std::nullopt}, {"PE", std::nullopt}, {"0x10 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[text, type] : cases)
    EXPECT_EQ(fv::ParseSectionType(text), type) << text;
}

} // namespace
