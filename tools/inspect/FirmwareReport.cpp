/*
 * Renders a parsed firmware tree as an indented listing or as JSON. Volumes hold files, files hold
 * sections, and sections can hold more sections or whole volumes, so both renderings recurse
 * through that cycle: AppendVolumes with AppendNested for text, VolumesJson with FileJson and
 * SectionJson for JSON. The listing is a digest that counts pad files, cuts long variable data and
 * enters sections only for a DEPEX or nested volumes. The JSON lists pad files like other files
 * and gives variable data in full. FileJson is also used by the report on a single FFS file.
 */
#include "FirmwareReport.h"

#include <fmt/format.h>

#include "Depex.h"
#include "FfsFormat.h"
#include "FfsNames.h"
#include "Guid.h"
#include "InspectionReport.h"
#include "KnownGuids.h"

namespace inspect {
namespace {

std::string GuidText(const EFI_GUID &guid) {
  return pei::FormatGuid(guid);
}

// Searches depth first and returns the first dependency section of the three kinds, or null. It
// follows nested sections but not nested volumes, so the DEPEX of a file in an inner volume is not
// credited to the outer file. The pointer leads into the given tree.
const fv::Section *FindDepex(const std::vector<fv::Section> &sections) {
  for (const fv::Section &s : sections) {
    if (s.type == fv::format::kSectionPeiDepex || s.type == fv::format::kSectionDxeDepex ||
        s.type == fv::format::kSectionMmDepex)
      return &s;
    if (const fv::Section *inner = FindDepex(s.sections))
      return inner;
  }
  return nullptr;
}

// Declared ahead because AppendNested and AppendVolumes call each other.
void AppendVolumes(std::string &text, const std::vector<fv::Volume> &volumes, unsigned depth);

// Two lowercase digits a byte with no separator: 0x0A, 0xFF gives 0aff. Empty input gives an empty
// string.
std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (std::uint8_t b : bytes)
    hex += fmt::format("{:02x}", b);
  return hex;
}

std::string GuidWithName(const EFI_GUID &guid) {
  const auto name = fv::GuidName(guid);
  return name ? fmt::format("{} {}", *name, GuidText(guid)) : GuidText(guid);
}

void AppendVariableStore(std::string &text, const fv::VariableStore &store,
                         const std::string &indent) {
  constexpr std::size_t kShown = 32; // data bytes on a line; --json has them all
  // The free space is computed only when the size exceeds the free offset, as the unsigned
  // subtraction would otherwise wrap. Size 0x1000 with offset 0x400 shows 0xC00; offset 0x1000
  // shows 0.
  text += fmt::format(
      "{}  variable store ({}) at 0x{:X}: 0x{:X} bytes, format 0x{:02X}, state "
      "0x{:02X}, {} record{}, 0x{:X} bytes free from its offset 0x{:X}\n",
      indent, store.authenticated ? "authenticated" : "plain", store.offset, store.size,
      store.format, store.state, store.variables.size(), store.variables.size() == 1 ? "" : "s",
      store.size > store.free_offset ? store.size - store.free_offset : 0, store.free_offset);
  for (const fv::Variable &v : store.variables) {
    // The printed count is data_size, while the hex and the ellipsis go by the bytes in v.data.
    // With 40 bytes there, 32 are shown as 64 digits and then the ellipsis. The std::min is
    // required because first() must not be asked for more than the span holds.
    text += fmt::format(
        "{}    variable \"{}\" {} {}, {}, {} byte{}{}{}\n", indent, v.name, GuidWithName(v.guid),
        fv::VariableStateName(v.state), fv::VariableAttributesText(v.attributes), v.data_size,
        v.data_size == 1 ? "" : "s",
        v.data.empty() ? "" : ": " + HexBytes(v.data.first(std::min(kShown, v.data.size()))),
        v.data.size() > kShown ? "..." : "");
  }
}

nlohmann::json VariableStoreJson(const fv::VariableStore &store) {
  nlohmann::json variables = nlohmann::json::array();
  for (const fv::Variable &v : store.variables) {
    // Raw state and attribute values stand beside their text forms, so a consumer need not parse
    // the text. An unknown GUID gives a null guid_name.
    nlohmann::json one = {{"offset", v.offset},
                          {"name", v.name},
                          {"guid", GuidText(v.guid)},
                          {"guid_name", fv::GuidName(v.guid)
                                            ? nlohmann::json(std::string(*fv::GuidName(v.guid)))
                                            : nlohmann::json()},
                          {"state", v.state},
                          {"state_name", fv::VariableStateName(v.state)},
                          {"live", v.Live()},
                          {"attributes", v.attributes},
                          {"attributes_text", fv::VariableAttributesText(v.attributes)},
                          {"name_size", v.name_size},
                          {"data_size", v.data_size},
                          {"data", HexBytes(v.data)}};
    // These keys exist only in an authenticated store, so a consumer should look at the store's
    // authenticated flag before expecting them.
    if (store.authenticated) {
      one["monotonic_count"] = v.monotonic_count;
      one["timestamp"] = HexBytes(v.timestamp);
      one["pubkey_index"] = v.pubkey_index;
    }
    variables.push_back(std::move(one));
  }
  return {{"offset", store.offset},
          {"signature", GuidText(store.signature)},
          {"authenticated", store.authenticated},
          {"size", store.size},
          {"format", store.format},
          {"state", store.state},
          {"free_offset", store.free_offset},
          {"variables", variables}};
}

// Passes through sections without printing them. The depth stays the same at each level, so a
// volume wrapped in two encapsulations is indented like one wrapped in a single one.
void AppendNested(std::string &text, const std::vector<fv::Section> &sections, unsigned depth) {
  for (const fv::Section &s : sections) {
    AppendVolumes(text, s.volumes, depth);
    AppendNested(text, s.sections, depth);
  }
}

void AppendVolumes(std::string &text, const std::vector<fv::Volume> &volumes, unsigned depth) {
  // Two spaces a level on top of a base of two: depth 0 indents volumes by 2, and depth 2 by 6.
  const std::string indent(2 * depth + 2, ' ');
  for (const fv::Volume &v : volumes) {
    // Must come before the plain !v.ffs test below, which would also match this volume and report
    // its contents as not read.
    if (!v.ffs && v.variable_store) {
      text += fmt::format("{}volume {} at 0x{:X}: 0x{:X} bytes, file system {}\n", indent,
                          v.name ? GuidText(*v.name) : "(no name)", v.offset, v.length,
                          GuidWithName(v.file_system));
      AppendVariableStore(text, *v.variable_store, indent);
      continue;
    }
    if (!v.ffs) {
      text += fmt::format("{}volume {} at 0x{:X}: 0x{:X} bytes, file system {}: not a firmware "
                          "file system, its contents are not read\n",
                          indent, v.name ? GuidText(*v.name) : "(no name)", v.offset, v.length,
                          GuidWithName(v.file_system));
      continue;
    }
    text += fmt::format("{}volume {} at 0x{:X}: 0x{:X} bytes, 0x{:X} free at 0x{:X}\n", indent,
                        v.name ? GuidText(*v.name) : "(no name)", v.offset, v.length,
                        v.length - v.free_offset, v.free_offset);
    // Counted separately for each volume, as a nested volume is handled by its own call. Pad files
    // are skipped before any name or DEPEX lookup.
    unsigned pads = 0;
    for (const fv::File &f : v.files) {
      if (f.type == fv::format::kFileTypePad) {
        ++pads;
        continue;
      }
      const auto ui = f.UiName();
      // A file without a UI section is still named where the table (a
      // platform's Guid.xref) knows its GUID.
      const auto known = ui ? std::nullopt : fv::GuidName(f.name);
      // Deleted files stay in the listing and are only marked.
      text += fmt::format("{}  file {} {} 0x{:X} bytes{}{}\n", indent, GuidText(f.name),
                          fv::FileTypeName(f.type), f.size,
                          ui      ? " \"" + *ui + "\""
                          : known ? fmt::format(" ({})", *known)
                                  : std::string(),
                          f.deleted ? " (deleted)" : "");
      if (const fv::Section *depex = FindDepex(f.sections))
        text += fmt::format("{}    DEPEX {}\n", indent, fv::DepexText(depex->depex));
      // Two levels deeper, because file lines are already one level in: under a volume at depth 0
      // a file is indented by 4 spaces and a volume inside it by 6.
      AppendNested(text, f.sections, depth + 2);
    }
    if (pads != 0)
      text += fmt::format("{}  {} pad file{}\n", indent, pads, pads == 1 ? "" : "s");
  }
}

// Unlike the text listing, pad files appear here as ordinary entries, and a volume without a
// firmware file system goes through the same path as the others.
nlohmann::json VolumesJson(const std::vector<fv::Volume> &volumes) {
  nlohmann::json out = nlohmann::json::array();
  for (const fv::Volume &v : volumes) {
    nlohmann::json files = nlohmann::json::array();
    for (const fv::File &f : v.files)
      files.push_back(FileJson(f));
    out.push_back(
        {{"offset", v.offset},
         {"length", v.length},
         {"name", v.name ? nlohmann::json(GuidText(*v.name)) : nlohmann::json()},
         {"file_system", GuidText(v.file_system)},
         {"file_system_name", fv::GuidName(v.file_system)
                                  ? nlohmann::json(std::string(*fv::GuidName(v.file_system)))
                                  : nlohmann::json()},
         {"firmware_file_system", v.ffs},
         {"attributes", v.attributes},
         {"erase_polarity", v.erase_polarity ? 1 : 0},
         {"free_offset", v.free_offset},
         {"free_bytes", v.length - v.free_offset},
         {"files", files}});
    // Added to the object just pushed, and only when a store was found. The key is then absent,
    // whereas an unnamed volume has a null name.
    if (v.variable_store)
      out.back()["variable_store"] = VariableStoreJson(*v.variable_store);
  }
  return out;
}

} // namespace

// Type, type name, offset and size are always written. The other keys appear only when they apply,
// so consumers must test for them.
nlohmann::json SectionJson(const fv::Section &s) {
  nlohmann::json out = {{"type", s.type},
                        {"type_name", fv::SectionTypeName(s.type)},
                        {"offset", s.offset},
                        {"size", s.size}};
  if (s.definition) {
    // An unknown definition GUID leaves definition_name out altogether, where FileJson writes a
    // null guid_name.
    const auto name = fv::GuidName(*s.definition);
    out["definition"] = GuidText(*s.definition);
    if (name)
      out["definition_name"] = std::string(*name);
    out["data_offset"] = s.guided_data_offset;
    out["attributes"] = s.guided_attributes;
  }
  // Only the size of the decoded data is reported, not its bytes.
  if (s.decoded)
    out["decoded_size"] = s.decoded->size();
  if (s.type == fv::format::kSectionUserInterface)
    out["name"] = s.text;
  if (s.type == fv::format::kSectionVersion) {
    out["version"] = s.text;
    out["build_number"] = s.build_number;
  }
  if (!s.depex.empty())
    out["depex"] = fv::DepexText(s.depex);
  // Recursion ends at sections without children; their sections key is omitted, not written as an
  // empty array.
  if (!s.sections.empty()) {
    out["sections"] = nlohmann::json::array();
    for (const fv::Section &inner : s.sections)
      out["sections"].push_back(SectionJson(inner));
  }
  if (!s.volumes.empty())
    out["volumes"] = VolumesJson(s.volumes);
  return out;
}

// Writes the same keys for every file, with null for a missing name or DEPEX, so consumers can
// rely on the shape.
nlohmann::json FileJson(const fv::File &f) {
  nlohmann::json sections = nlohmann::json::array();
  for (const fv::Section &s : f.sections)
    sections.push_back(SectionJson(s));
  const auto ui = f.UiName();
  const auto known = fv::GuidName(f.name);
  // A summary taken from the first match at any depth; the section it came from still appears in
  // the sections array.
  const fv::Section *depex = FindDepex(f.sections);
  return {{"guid", GuidText(f.name)},
          {"guid_name", known ? nlohmann::json(std::string(*known)) : nlohmann::json()},
          {"offset", f.offset},
          {"size", f.size},
          {"type", f.type},
          {"type_name", fv::FileTypeName(f.type)},
          {"attributes", f.attributes},
          {"alignment", f.alignment},
          {"state", f.state},
          {"deleted", f.deleted},
          {"ui_name", ui ? nlohmann::json(*ui) : nlohmann::json()},
          {"depex", depex ? nlohmann::json(fv::DepexText(depex->depex)) : nlohmann::json()},
          {"sections", sections}};
}

// The verdict comes first and the findings last, with the tree between them starting at depth 0.
std::string FormatFirmware(const std::string &path, const fv::FirmwareImage &image) {
  std::string text = ReportVerdict(path, image.findings);
  AppendVolumes(text, image.volumes, 0);
  return text + ReportFindingLines(image.findings);
}

nlohmann::json FirmwareJson(const std::string &path, const fv::FirmwareImage &image) {
  return {{"firmware", path},
          {"ok", image.ok()},
          {"findings", ReportFindingsJson(image.findings)},
          {"volumes", VolumesJson(image.volumes)}};
}

} // namespace inspect
