// The loader on the built image and on damaged copies of it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "BuiltImage.h"
#include "PeImage.h"

namespace {

// Reads a little-endian word without a bounds check, so at + 3 must lie inside b. The top byte is
// cast before its shift because a value of 0x80 or more, shifted by 24, does not fit a signed int.
std::uint32_t U32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void PutU16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

TEST(PeImage, MovingTheImageChangesExactlyItsHighLowFixupsByTheDelta) {
  std::string error;
  auto image = emu::ParsePeImage(test::BuiltImage(), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->image_base, 0xFFFB75C0u);
  ASSERT_FALSE(image->highlow_fixups.empty());

  auto same = emu::LoadAt(*image, image->image_base, error);
  ASSERT_TRUE(same) << error;
  EXPECT_EQ(*same, image->bytes);

  // Both deltas wrap modulo 2^32: 0x00200000 - 0xFFFB75C0 gives 0x00248A40, and 0xFFE00000 -
  // 0xFFFB75C0 gives 0xFFE48A40.
  for (std::uint32_t base : {0x00200000u, 0xFFE00000u}) {
    auto moved = emu::LoadAt(*image, base, error);
    ASSERT_TRUE(moved) << error;
    // One flag per image byte: the fixup loop marks four for each word it checks, and the loop
    // after it demands that every unmarked byte stayed as it was.
    std::vector<bool> fixup(image->bytes.size(), false);
    for (std::uint32_t rva : image->highlow_fixups) {
      EXPECT_EQ(U32(*moved, rva), U32(image->bytes, rva) + (base - image->image_base));
      for (unsigned i = 0; i < 4; ++i)
        fixup[rva + i] = true;
    }
    for (std::size_t i = 0; i < moved->size(); ++i) {
      if (!fixup[i])
        ASSERT_EQ((*moved)[i], image->bytes[i]) << "byte " << i << " at base " << base;
    }
  }
}

TEST(PeImage, RefusesWhatItCannotExecuteInPlaceOrMove) {
  const std::vector<std::uint8_t> &good = test::BuiltImage();
  const std::uint32_t pe = U32(good, 0x3C);
  const std::size_t optional = pe + 24;
  // The section table follows the optional header, whose length is the 16-bit field at pe + 20.
  const std::size_t sections = optional + (good[pe + 20] | good[pe + 21] << 8);
  const std::uint32_t reloc_rva = U32(good, optional + 96 + 5 * 8);

  struct Case {
    const char *what;
    std::function<void(std::vector<std::uint8_t> &)> damage;
    std::optional<std::uint32_t> move_to;
    const char *error;
  } cases[] = {
      {"truncated headers", [](auto &b) { b.resize(0x30); }, {}, "too short"},
      {"not IA-32", [&](auto &b) { PutU16(b, pe + 4, 0x8664); }, {}, "is not IA-32"},
      {"section away from its RVA",
       [&](auto &b) { b[sections + 20] += 0x20; },
       {},
       "not laid out for execution in place"},
      {"relocation of another type",
       [&](auto &b) {
         // The RVA can index the file because the undamaged image has its sections at their RVAs.
         // The first entry follows the block's 8-byte header, and its type is the high nibble of
         // its second byte: 0xA0 makes that 10, while the low nibble keeps its part of the offset.
         b[reloc_rva + 9] = static_cast<std::uint8_t>(0xA0 | (b[reloc_rva + 9] & 0xF));
       },
       {},
       "type 10"},
      {"relocations stripped, then moved", [&](auto &b) { b[pe + 22] |= 0x01; }, 0x00200000u,
       "no base relocations"},
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    std::string error;
    auto image = emu::ParsePeImage(bytes, error);
    // With move_to set, the refusal is expected from LoadAt, on an image that parsed.
    if (image && c.move_to)
      EXPECT_FALSE(emu::LoadAt(*image, *c.move_to, error)) << c.what;
    else
      EXPECT_FALSE(image) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

} // namespace
