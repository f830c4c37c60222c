// Rebasing the built image, judged by reading the result: the new ImageBase,
// every relocated word moved by exactly the difference and no other byte
// changed, the inspection sound at the new base, the way back giving the
// original bytes; every refusal leaves the bytes as they were. The same for
// a TE copy of the image, whose reader also runs here under damaged bytes
// (this test runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "ImageFile.h"
#include "ImageInspection.h"
#include "ImageMap.h"
#include "PeFormat.h"
#include "PeHeaders.h"
#include "Rebase.h"
#include "Relocations.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes &BuiltImage() {
  static const Bytes bytes = pe::ReadImageFile(SCP_IMAGE_PATH).bytes;
  return bytes;
}

std::uint64_t SectionTableOffset(const Bytes &image) {
  const pe::PeHeaders h = *pe::ReadPeHeaders(image).headers;
  const std::uint64_t file_header = h.pe_offset + 4;
  return file_header + pe::kFileHeaderSize +
         (image[file_header + 16] | image[file_header + 17] << 8);
}

// What a TE conversion does: the headers before the section table give way
// to the 40-byte TE header, the rest of the file is kept.
Bytes TeCopy(const Bytes &image) {
  const pe::PeHeaders h = *pe::ReadPeHeaders(image).headers;
  const std::uint64_t table = SectionTableOffset(image);
  Bytes te(pe::kTeHeaderSize);
  auto put = [&](std::size_t at, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i)
      te[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, pe::kTeMagic, 2);
  put(2, h.machine, 2);
  te[4] = static_cast<std::uint8_t>(h.sections.size());
  te[5] = static_cast<std::uint8_t>(h.subsystem);
  put(6, table, 2);
  put(8, h.entry_point, 4);
  put(16, h.image_base, 8);
  const pe::DataDirectory relocations = h.Directory(pe::kBaseRelocationDirectory);
  put(24, relocations.rva, 4);
  put(28, relocations.size, 4);
  te.insert(te.end(), image.begin() + static_cast<std::ptrdiff_t>(table), image.end());
  return te;
}

std::uint32_t Word(const Bytes &bytes, std::uint64_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Rebased for `address` (where the first byte lands): the base and every
// relocated word moved by the same amount, nothing else touched.
void ExpectRebased(const Bytes &original, std::uint64_t address) {
  const pe::PeHeaders h = *pe::ReadImageHeaders(original).headers;
  const std::uint64_t wanted = pe::XipImageBase(h.te, h.stripped_size, address);
  Bytes image = original;
  const auto outcome = pe::RebaseImage(image, address);
  ASSERT_TRUE(std::holds_alternative<pe::Rebased>(outcome)) << std::get<std::string>(outcome);
  const pe::Rebased &done = std::get<pe::Rebased>(outcome);
  EXPECT_EQ(done.new_base, wanted);
  const pe::PeHeaders moved = *pe::ReadImageHeaders(image).headers;
  EXPECT_EQ(moved.image_base, wanted);

  const pe::ImageMap map(h, original);
  const pe::RelocationTable table =
      pe::ReadRelocations(h.Directory(pe::kBaseRelocationDirectory), map);
  std::vector<bool> relocated(image.size());
  for (const pe::RelocationEntry &e : table.entries) {
    if (e.type != pe::kRelBasedHighLow)
      continue;
    const std::uint64_t at = *map.FileOffset(e.rva, 4);
    EXPECT_EQ(Word(image, at),
              Word(original, at) + static_cast<std::uint32_t>(wanted - h.image_base));
    for (unsigned i = 0; i < 4; ++i)
      relocated[at + i] = true;
  }
  EXPECT_EQ(done.relocations, 20u);
  const std::uint64_t base_field =
      h.te ? pe::kTeImageBaseOffset : h.pe_offset + 4 + pe::kFileHeaderSize + pe::kImageBaseOffset;
  for (std::uint64_t i = 0; i < image.size(); ++i) {
    if (!relocated[i] && (i < base_field || i >= base_field + (h.te ? 8 : 4)))
      ASSERT_EQ(image[i], original[i]) << "byte 0x" << std::hex << i;
  }
  const inspect::Inspection inspection =
      inspect::InspectImage(image, {static_cast<std::uint32_t>(wanted), 11});
  EXPECT_TRUE(inspection.ok()) << inspection.findings.front().message;

  // And back: the original bytes.
  const std::uint64_t home = address - wanted + h.image_base;
  ASSERT_TRUE(std::holds_alternative<pe::Rebased>(pe::RebaseImage(image, home)));
  EXPECT_EQ(image, original);
}

TEST(ImageRebase, MovesEveryRelocatedWordAndNothingElse) {
  ASSERT_FALSE(BuiltImage().empty());
  for (const Bytes &image : {BuiltImage(), TeCopy(BuiltImage())}) {
    const bool te = image[0] == 'V';
    SCOPED_TRACE(te ? "TE" : "PE32");
    // Flash below the link address, a RAM address, the top of the 4 GiB.
    for (std::uint64_t address : {0xFFF80540ull, 0x00820000ull, 0xFFFF0000ull - 0x7000}) {
      SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << address);
      ExpectRebased(image, te ? address + 0x20 : address);
    }
  }
}

TEST(ImageRebase, RefusesWhatCannotRunThereAndChangesNothing) {
  const Bytes built = BuiltImage();
  const pe::PeHeaders h = *pe::ReadPeHeaders(built).headers;
  const std::uint64_t file_header = h.pe_offset + 4;
  const std::uint64_t optional = file_header + pe::kFileHeaderSize;
  const std::uint64_t relocation_entry = SectionTableOffset(built) - 16 * 8 + 5 * 8;
  const pe::ImageMap map(h, built);
  const std::uint64_t first_block =
      *map.FileOffset(h.Directory(pe::kBaseRelocationDirectory).rva, 8);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    std::uint64_t address;
    const char *reason;
  } cases[] = {
      {"relocations stripped", [&](Bytes &b) { b[file_header + 18] |= pe::kFileRelocsStripped; },
       0xFFF80000, "has no base relocations"},
      {"no relocation directory", [&](Bytes &b) { std::memset(&b[relocation_entry], 0, 8); },
       0xFFF80000, "has no base relocations"},
      {"an address off the section alignment", [](Bytes &) {}, 0xFFF80010,
       "is not on its 0x20-byte section alignment"},
      {"an address past 4 GiB", [](Bytes &) {}, 0xFFFFF000, "past the 4 GiB boundary"},
      {"file and section alignment apart", [&](Bytes &b) { b[optional + 36] = 0x40; }, 0xFFF80000,
       "section alignment 0x20 and file alignment 0x40 differ"},
      {"a relocation of type 10", [&](Bytes &b) { b[first_block + 9] = 0xA0; }, 0xFFF80000,
       "has type 10, not HIGHLOW"},
      {"no image at all", [](Bytes &b) { b[0] = 'X'; }, 0xFFF80000,
       "not a readable PE32 or TE image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = built;
    c.damage(image);
    const Bytes before = image;
    const auto outcome = pe::RebaseImage(image, c.address);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_NE(std::get<std::string>(outcome).find(c.reason), std::string::npos)
        << std::get<std::string>(outcome);
    EXPECT_EQ(image, before);
  }
  // Already where it lands: nothing to do, nothing refused.
  Bytes image = built;
  const auto outcome = pe::RebaseImage(image, h.image_base);
  ASSERT_TRUE(std::holds_alternative<pe::Rebased>(outcome));
  EXPECT_FALSE(std::get<pe::Rebased>(outcome).changed);
}

// A TE header damaged field by field, and at random: a finding or a sound
// reading, never a read out of bounds, and the same for a rebase.
TEST(TeImage, DamageGivesFindingsNeverAFault) {
  const Bytes te = TeCopy(BuiltImage());
  const inspect::Inspection sound = inspect::InspectImage(te);
  ASSERT_TRUE(sound.ok()) << sound.findings.front().message;
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *check;
  } cases[] = {
      {"cut inside the header", [](Bytes &b) { b.resize(30); }, "te-header"},
      {"StrippedSize below the TE header", [](Bytes &b) { b[6] = 0x10, b[7] = 0; }, "te-header"},
      {"a section table cut off", [](Bytes &b) { b.resize(100); }, "section-table"},
      {"sections inside the stripped bytes", [](Bytes &b) { b[6] = 0xFF, b[7] = 0x7F; },
       "section-raw-data"},
      {"ImageBase past 32 bits", [](Bytes &b) { b[20] = 1; }, "te-header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = te;
    c.damage(image);
    const inspect::Inspection inspection = inspect::InspectImage(image);
    ASSERT_FALSE(inspection.findings.empty());
    EXPECT_EQ(inspection.findings.front().check, c.check) << inspection.findings.front().message;
    pe::RebaseImage(image, 0xFFF80000);
  }
  std::mt19937 random(19);
  for (int round = 0; round < 3000; ++round) {
    Bytes image = te;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      // Mostly the header and section table, where every field is a length
      // or an offset.
      const std::size_t at = random() % 4 ? random() % 200 : random() % image.size();
      image[at] = static_cast<std::uint8_t>(random());
    }
    if (random() % 8 == 0)
      image.resize(random() % image.size());
    inspect::InspectImage(image);
    pe::RebaseImage(image, 0xFFF80000 + (random() % 64) * 0x20);
  }
}

} // namespace
