// UTF-16 as firmware files and variable stores hold it, to and from the
// UTF-8 every report and scenario file uses: the one codec for the whole
// project. A surrogate pair is one code point; a surrogate without its
// partner, or a UTF-8 sequence that is no code point, becomes U+FFFD, and
// the decoder says where the first one was so a reader can report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utf16 {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  std::string utf8;
  std::size_t lone_surrogates = 0;       // each shown as U+FFFD
  std::optional<std::size_t> first_lone; // its index in code units
};

inline void AppendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Code units, however obtained, as UTF-8.
template <typename UnitAt> Decoded DecodeUnits(std::size_t count, UnitAt unit_at) {
  Decoded out;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t unit = unit_at(i);
    char32_t cp = unit;
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(unit_at(i + 1))) {
      cp = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (out.lone_surrogates++ == 0)
        out.first_lone = i;
      cp = kReplacement;
    }
    AppendUtf8(out.utf8, cp);
  }
  return out;
}

inline Decoded ToUtf8(std::u16string_view units) {
  return DecodeUnits(units.size(), [&](std::size_t i) { return char32_t{units[i]}; });
}

// Little-endian code units up to the first NUL unit; nothing when no NUL
// unit lies within the bytes (an odd last byte is not a unit).
inline std::optional<Decoded> FromBytesZ(std::span<const std::uint8_t> bytes) {
  std::size_t count = 0;
  while (2 * count + 1 < bytes.size() && (bytes[2 * count] | bytes[2 * count + 1]) != 0)
    ++count;
  if (2 * count + 1 >= bytes.size())
    return std::nullopt;
  return DecodeUnits(count, [&](std::size_t i) {
    return static_cast<char32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  });
}

// UTF-8 as code units. Each maximal piece that starts no valid sequence
// (a stray continuation byte, an overlong form, an encoded surrogate, a
// value past U+10FFFF, a sequence cut off) becomes one U+FFFD.
inline std::u16string FromUtf8(std::string_view utf8) {
  std::u16string out;
  auto put = [&](char32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      put(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0F;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t used = 1;
    for (; length != 0 && used < length && i + used < utf8.size(); ++used) {
      const unsigned char next = byte(i + used);
      if (next < (used == 1 ? low : 0x80) || next > (used == 1 ? high : 0xBF))
        break;
      cp = cp << 6 | (next & 0x3F);
    }
    put(length != 0 && used == length ? cp : kReplacement);
    i += used;
  }
  return out;
}

// Code units as little-endian bytes, no terminator.
inline std::vector<std::uint8_t> ToBytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * units.size() + 2);
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

// The same with a NUL unit after them, as a USER_INTERFACE or VERSION
// section and a variable name hold them.
inline std::vector<std::uint8_t> ToBytesZ(std::u16string_view units) {
  std::vector<std::uint8_t> out = ToBytes(units);
  out.push_back(0);
  out.push_back(0);
  return out;
}

} // namespace utf16
