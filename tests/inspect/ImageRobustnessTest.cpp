// The built image under the inspection library (compiled with ASan and
// UBSan here), and the library itself under truncated and mangled copies of
// that image: whatever the bytes, it must report, never read out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ImageFile.h"
#include "ImageInspection.h"
#include "ImageMap.h"
#include "InspectionReport.h"
#include "PeFormat.h"
#include "Relocations.h"

namespace {

constexpr std::uint64_t kFlashBudget = 28 * 1024;

const std::vector<std::uint8_t> &BuiltImage() {
  static const std::vector<std::uint8_t> bytes = [] {
    pe::ImageFile file = pe::ReadImageFile(SCP_IMAGE_PATH);
    EXPECT_FALSE(file.error) << SCP_IMAGE_PATH << ": " << file.error.value_or("");
    return file.bytes;
  }();
  return bytes;
}

std::string Describe(const inspect::Inspection &inspection) {
  return inspect::FormatInspection("image", inspection);
}

TEST(BuiltImage, IsSoundAndFitsTheFlashBudget) {
  const auto &image = BuiltImage();
  ASSERT_FALSE(image.empty());
  const inspect::Inspection inspection = inspect::InspectImage(image);
  EXPECT_TRUE(inspection.ok()) << Describe(inspection);
  EXPECT_LE(image.size(), kFlashBudget);
  // Comments, notes, unwind tables and debug data are dropped at the link.
  ASSERT_TRUE(inspection.headers);
  for (const pe::SectionHeader &s : inspection.headers->sections) {
    EXPECT_TRUE(s.name == ".text" || s.name == ".rdata" || s.name == ".reloc") << s.name;
  }
}

// The flag word and the fixed field are physical addresses, not addresses in
// the image: a relocation over them would move them with the image.
TEST(BuiltImage, FlashAddressesAreImmediatesThatNoRelocationCovers) {
  const auto &image = BuiltImage();
  const inspect::Inspection inspection = inspect::InspectImage(image);
  ASSERT_TRUE(inspection.headers);
  const pe::PeHeaders &h = *inspection.headers;
  const pe::ImageMap map(h, image);
  const pe::RelocationTable table =
      pe::ReadRelocations(h.Directory(pe::kBaseRelocationDirectory), map);
  ASSERT_TRUE(table.findings.empty());

  for (std::uint32_t address : {0xFF89D008u, 0xFF89D02Cu}) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << address);
    unsigned occurrences = 0;
    for (const pe::SectionHeader &s : h.sections) {
      if (!(s.characteristics & pe::kScnMemExecute))
        continue;
      for (std::uint32_t at = s.rva; at + 4 <= s.rva + s.virtual_size; ++at) {
        if (map.U32(at) != address)
          continue;
        ++occurrences;
        for (const pe::RelocationEntry &e : table.entries) {
          if (e.type == pe::kRelBasedAbsolute)
            continue;
          EXPECT_FALSE(e.rva + 4 > at && e.rva < at + 4)
              << "relocation at RVA 0x" << std::hex << e.rva << " covers the constant at 0x" << at;
        }
      }
    }
    EXPECT_GT(occurrences, 0u) << "constant not found in the code";
  }
}

TEST(Truncation, EveryPrefixOfTheImageIsRefused) {
  const auto &image = BuiltImage();
  for (std::size_t length = 0; length < image.size(); ++length) {
    std::vector<std::uint8_t> prefix(image.begin(), image.begin() + length);
    const inspect::Inspection inspection = inspect::InspectImage(prefix);
    ASSERT_FALSE(inspection.ok()) << "prefix of " << length << " bytes passed";
  }
}

// Extremes that make careless offset arithmetic wrap or run away. Each is
// written over the real image at a header field's position.
struct HostileField {
  const char *name;
  std::uint64_t offset_from_pe; // from the PE signature
  std::uint32_t value;
  unsigned width;
};

std::uint32_t PeOffset(const std::vector<std::uint8_t> &image) {
  return image[0x3C] | (image[0x3D] << 8) | (image[0x3E] << 16) |
         (std::uint32_t{image[0x3F]} << 24);
}

void Poke(std::vector<std::uint8_t> &image, std::uint64_t at, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width && at + i < image.size(); ++i) {
    image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

TEST(Corruption, HostileHeaderValuesAreRefused) {
  constexpr std::uint64_t kOpt = 24;            // optional header
  constexpr std::uint64_t kSections = 24 + 224; // section table
  const HostileField fields[] = {
      {"section count", 6, 0xFFFF, 2},
      {"optional header size", 20, 0xFFFF, 2},
      {"directory count", kOpt + 92, 0xFFFFFFFF, 4},
      {"size of headers", kOpt + 60, 0xFFFFFFFF, 4},
      {"size of image", kOpt + 56, 0xFFFFFFFF, 4},
      {"entry point", kOpt + 16, 0xFFFFFFFF, 4},
      {"section alignment", kOpt + 32, 0, 4},
      {"relocation directory RVA", kOpt + 96 + 5 * 8, 0xFFFFFFFF, 4},
      {"relocation directory size", kOpt + 96 + 5 * 8 + 4, 0xFFFFFFFF, 4},
      {"first section RVA", kSections + 12, 0xFFFFFFF0, 4},
      {"first section virtual size", kSections + 8, 0xFFFFFFFF, 4},
      {"first section raw size", kSections + 16, 0xFFFFFFFF, 4},
      {"first section raw offset", kSections + 20, 0xFFFFFFFF, 4},
  };
  for (const HostileField &f : fields) {
    SCOPED_TRACE(f.name);
    std::vector<std::uint8_t> image = BuiltImage();
    Poke(image, PeOffset(image) + f.offset_from_pe, f.value, f.width);
    const inspect::Inspection inspection = inspect::InspectImage(image);
    EXPECT_FALSE(inspection.ok());
    (void)inspect::InspectionJson("image", inspection).dump();
  }
}

// Random damage to the headers and the relocation table, the parts the
// reader interprets; a fixed seed keeps failures reproducible.
TEST(Corruption, RandomDamageNeverBreaksTheReader) {
  const auto &original = BuiltImage();
  const inspect::Inspection sound = inspect::InspectImage(original);
  ASSERT_TRUE(sound.headers);
  const pe::DataDirectory relocs = sound.headers->Directory(pe::kBaseRelocationDirectory);
  std::mt19937 random(20240601);
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::uint8_t> image = original;
    const bool in_relocs = round % 2 == 1;
    const std::uint64_t start = in_relocs ? relocs.rva : 0;
    const std::uint64_t span = in_relocs ? relocs.size : sound.headers->size_of_headers;
    const int bytes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < bytes; ++i) {
      image[start + random() % span] = static_cast<std::uint8_t>(random());
    }
    const inspect::Inspection inspection = inspect::InspectImage(image);
    (void)inspect::FormatInspection("image", inspection);
    (void)inspect::InspectionJson("image", inspection).dump();
  }
}

} // namespace
