// The UTF-16 codec: pairs become one code point, what is no code point
// becomes U+FFFD (and a lone surrogate is counted), and every scalar value
// survives the trip through both directions.
#include <gtest/gtest.h>

#include "Utf16.h"

namespace {

TEST(Utf16, DecodesPairsAndReplacesLoneSurrogates) {
  // The index first_lone counts UTF-16 units, not UTF-8 bytes or code points. In the row with two
  // highs, the first has no partner and is replaced at index 0, while the second still pairs with
  // the low, so one lone surrogate is counted.
  struct Case {
    const char *name;
    std::u16string units;
    const char *utf8;
    std::size_t lone;
    std::size_t first_lone;
  } cases[] = {
      {"ASCII", u"Ab", "Ab", 0, 0},
      {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", 0, 0},
      {"a pair is one code point", u"a\U0001F600", "a\xF0\x9F\x98\x80", 0, 0},
      {"the highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", 0, 0},
      {"a high surrogate at the end", {u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD", 1, 1},
      {"a low surrogate first", {char16_t(0xDE00), u'y'}, "\xEF\xBF\xBDy", 1, 0},
      {"two highs, then a low",
       {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80",
       1,
       0},
      {"swapped pair", {char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD", 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const utf16::Decoded d = utf16::ToUtf8(c.units);
    EXPECT_EQ(d.utf8, c.utf8);
    EXPECT_EQ(d.lone_surrogates, c.lone);
    // Without a lone surrogate the index has no meaning, so it is left unchecked.
    if (c.lone != 0) {
      EXPECT_EQ(d.first_lone, c.first_lone);
    }
  }
}

TEST(Utf16, BytesUpToTheFirstNulUnit) {
  // Zeros end the text only as a whole aligned unit. The bytes 00 01 form U+0100, whose zero low
  // byte must not stop the scan. A terminator at the very start gives an empty string, which is
  // distinct from the missing result for input that has no terminator.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  } cases[] = {
      {{'H', 0, 'i', 0, 0, 0, 'x', 0}, "Hi"},
      {{0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
      {{0, 0}, ""},
      {{'H', 0, 'i', 0}, std::nullopt}, // no NUL unit
      {{'H', 0, 0}, std::nullopt},      // an odd byte is not a unit
      {{0x00, 0x01, 0x00, 0x00}, "\xC4\x80"},
      {{}, std::nullopt},
  };
  for (const Case &c : cases) {
    const auto d = utf16::FromBytesZ(c.bytes);
    ASSERT_EQ(d.has_value(), c.text.has_value()) << c.bytes.size();
    if (d) {
      EXPECT_EQ(d->utf8, *c.text);
    }
  }
}

// Low byte first, a pair as its two units; the Z form adds one NUL unit.
TEST(Utf16, UnitsAsLittleEndianBytes) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the high unit D83D and its
  // lower ten, 0x200, give DE00, stored as 3D D8 00 DE.
  const std::u16string units = u"A\u0100\U0001F600";
  const std::vector<std::uint8_t> bytes = {'A', 0, 0x00, 0x01, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(utf16::ToBytes(units), bytes);
  std::vector<std::uint8_t> terminated = bytes;
  terminated.insert(terminated.end(), {0, 0});
  EXPECT_EQ(utf16::ToBytesZ(units), terminated);
  EXPECT_TRUE(utf16::ToBytes(u"").empty());
}

TEST(Utf16, EncodesUtf8AndReplacesWhatIsNoCodePoint) {
  // The number of replacements matters as much as their presence. A sequence that is valid so far
  // but cut short becomes one, as E2 82 does, while in overlong forms, encoded surrogates and
  // values past the limit each byte is replaced separately. The byte that breaks a sequence is
  // kept when it is valid itself, like the z after F0 9F 98.
  const std::u16string r(1, char16_t(0xFFFD));
  struct Case {
    const char *name;
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"ASCII and BMP", "a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
      {"four bytes to a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a stray continuation byte", "a\x80z", u"a" + r + u"z"},
      {"overlong two bytes", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"an encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut off at the end", "ab\xE2\x82", u"ab" + r},
      {"cut off before ASCII", "\xF0\x9F\x98z", r + u"z"},
      {"a lead byte no sequence starts with", "\xFF", r},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16::FromUtf8(c.utf8), c.units);
  }
}

// Every scalar value: UTF-8 to units to UTF-8 again, and as bytes.
TEST(Utf16, EveryScalarValueRoundTrips) {
  // Zero is left out because the terminated byte form would end at it and read back as empty text.
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values, and their encoded form is replaced on decoding, so they
    // could not round-trip.
    if (cp >= 0xD800 && cp <= 0xDFFF)
      continue;
    std::string utf8;
    utf16::AppendUtf8(utf8, cp);
    const std::u16string units = utf16::FromUtf8(utf8);
    // Code points from 0x10000 up need a pair. The assertions are fatal so that one defect stops
    // the loop instead of reporting over a million failures.
    ASSERT_EQ(units.size(), cp >= 0x10000 ? 2u : 1u) << std::hex << static_cast<std::uint32_t>(cp);
    const utf16::Decoded back = utf16::ToUtf8(units);
    ASSERT_EQ(back.utf8, utf8) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(back.lone_surrogates, 0u);
    const auto from_bytes = utf16::FromBytesZ(utf16::ToBytesZ(units));
    ASSERT_TRUE(from_bytes);
    ASSERT_EQ(from_bytes->utf8, utf8) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

} // namespace
