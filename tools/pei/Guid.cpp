/*
 * Converts EFI_GUID values to and from registry text and the 16 stored bytes. Text spells every
 * field most significant digit first, while the stored form keeps the first three fields
 * little-endian, so the two byte orders must not be mixed. Parsing takes either letter case and
 * optional braces; formatting gives uppercase without braces.
 */
#include "Guid.h"

#include "Hex.h"
#include "LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace pei {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  // The fields fill all 16 bytes with no padding, so comparing raw memory compares exactly the
  // fields.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36)
    return std::nullopt;
  std::uint8_t bytes[16];
  unsigned n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    // Each group between dashes has an even number of digits, so i + 1 stays within the 36
    // characters; a misplaced dash fails as a non-digit.
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0 || n >= 16)
      return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16)
    return std::nullopt;
  EFI_GUID g;
  // Bytes are in text order: "A2C1808F" gives A2 C1 80 8F and Data1 = 0xA2C1808F, which
  // GuidToBytes stores as 8F 80 C1 A2.
  g.Data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
            std::uint32_t{bytes[2]} << 8 | bytes[3];
  g.Data2 = static_cast<UINT16>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<UINT16>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

std::string FormatGuid(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

EFI_GUID GuidFromBytes(std::span<const std::uint8_t, 16> bytes) {
  EFI_GUID g;
  g.Data1 = le::Read32(bytes.first<4>());
  g.Data2 = le::Read16(bytes.subspan<4, 2>());
  g.Data3 = le::Read16(bytes.subspan<6, 2>());
  std::copy(bytes.begin() + 8, bytes.end(), g.Data4);
  return g;
}

std::array<std::uint8_t, 16> GuidToBytes(const EFI_GUID &guid) {
  std::array<std::uint8_t, 16> out{};
  le::Write(std::span(out).first<4>(), guid.Data1);
  le::Write(std::span(out).subspan<4, 2>(), guid.Data2);
  le::Write(std::span(out).subspan<6, 2>(), guid.Data3);
  std::copy(std::begin(guid.Data4), std::end(guid.Data4), out.begin() + 8);
  return out;
}

} // namespace pei
