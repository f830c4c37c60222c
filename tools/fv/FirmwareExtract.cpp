/*
 * Copies one file, or one section's data, out of a firmware image. A request is settled in stages:
 * the image must parse without findings, the volume filter and the file name must leave exactly
 * one live file, and then either the whole file or its first matching section is copied. Matches
 * are held as pointers into the parsed image, so the result is copied out before that image goes
 * out of scope. A separate parser turns a section type given as text into the number such a
 * request carries.
 */
#include "FirmwareExtract.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "FfsFormat.h"
#include "FfsNames.h"
#include "FirmwareReader.h"
#include "Guid.h"

namespace fv {
namespace {

// Points into the FirmwareImage that was searched and must not outlive it.
struct Found {
  const File *file = nullptr;
  const Volume *volume = nullptr;
};

std::string VolumeLabel(const Volume &v) {
  return v.name ? pei::FormatGuid(*v.name) : fmt::format("at 0x{:X}", v.offset);
}

// Searches depth first: what a section holds is tried before its next sibling, so a PE32 inside an
// LZMA section wins over a PE32 that follows it. Sections of files in a nested volume are not
// searched. Null when nothing matches.
const Section *FindSection(const std::vector<Section> &sections, std::uint8_t type) {
  for (const Section &s : sections) {
    if (s.type == type)
      return &s;
    if (const Section *inner = FindSection(s.sections, type))
      return inner;
  }
  return nullptr;
}

} // namespace

std::optional<std::uint8_t> ParseSectionType(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "UI")
    upper = "USER_INTERFACE";
  // The counter is wider than a byte because a uint8_t could not pass 0xFF and the loop would not
  // end. Names that start with 0x are left to the number parsing below.
  for (unsigned type = 1; type <= 0xFF; ++type) {
    const std::string name = SectionTypeName(static_cast<std::uint8_t>(type));
    if (name.rfind("0x", 0) != 0 && name == upper)
      return static_cast<std::uint8_t>(type);
  }
  const bool hex = upper.rfind("0X", 0) == 0;
  const char *first = upper.data() + (hex ? 2 : 0);
  const char *last = upper.data() + upper.size();
  unsigned value = 0;
  // from_chars takes no 0x prefix, so it is skipped first: "0x10" is read as "10" in base 16,
  // which gives 16. Leftover characters, as in "16K", and values outside 1 to 0xFF give nothing.
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last || value == 0 || value > 0xFF)
    return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

ExtractResult ExtractFromFirmware(std::span<const std::uint8_t> image,
                                  const ExtractRequest &request) {
  ExtractResult result;
  const FirmwareImage parsed = ReadFirmware(image);
  if (!parsed.ok()) {
    result.error = "the firmware image is not sound: " + parsed.findings.front().message;
    return result;
  }
  std::vector<Found> found;
  bool volume_seen = false;
  ForEachVolume(parsed.volumes, [&](const Volume &v) {
    if (request.volume && !(v.name && pei::SameGuid(*v.name, *request.volume)))
      return;
    // Kept apart from the matches so that a missing volume and a volume without the file get
    // different errors.
    volume_seen = true;
    for (const File &f : v.files) {
      if (!f.deleted && pei::SameGuid(f.name, request.file))
        found.push_back({&f, &v});
    }
  });
  const std::string name = pei::FormatGuid(request.file);
  if (request.volume && !volume_seen) {
    result.error = fmt::format("no volume named {}", pei::FormatGuid(*request.volume));
    return result;
  }
  if (found.empty()) {
    result.error = request.volume ? fmt::format("no file named {} in volume {}", name,
                                                pei::FormatGuid(*request.volume))
                                  : fmt::format("no file named {}", name);
    return result;
  }
  if (found.size() > 1) {
    std::string where;
    for (const Found &f : found)
      where += (where.empty() ? "" : ", ") + VolumeLabel(*f.volume);
    result.error = fmt::format("{} files are named {} (in volumes {}); name the volume with "
                               "--volume",
                               found.size(), name, where);
    return result;
  }
  const File &file = *found.front().file;
  const Volume &volume = *found.front().volume;
  if (!request.section_type) {
    std::vector<std::uint8_t> bytes(file.bytes.begin(), file.bytes.end());
    // A volume with erase polarity 0 stores the state bits uninverted.
    if (!volume.erase_polarity)
      bytes[format::kFileStateOffset] = static_cast<std::uint8_t>(~bytes[format::kFileStateOffset]);
    result.from = fmt::format("file {} ({} 0x{:X} bytes) of volume {}", name,
                              FileTypeName(file.type), file.size, VolumeLabel(volume));
    result.bytes = std::move(bytes);
    return result;
  }
  const Section *section = FindSection(file.sections, *request.section_type);
  if (section == nullptr) {
    result.error =
        fmt::format("file {} holds no {} section", name, SectionTypeName(*request.section_type));
    return result;
  }
  result.from =
      fmt::format("the {} section data (0x{:X} bytes) of file {} in volume {}",
                  SectionTypeName(section->type), section->data.size(), name, VolumeLabel(volume));
  result.bytes.emplace(section->data.begin(), section->data.end());
  return result;
}

} // namespace fv
