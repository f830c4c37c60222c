/*
 * Renders a finished inspection either as indented text for a person or as one JSON object for a
 * program; it judges nothing itself. The verdict depends on the findings list alone, while headers
 * and relocations are optional parts. Where one is absent, the text form drops its lines, whereas
 * the JSON form keeps the keys with null or an empty array.
 */
#include "InspectionReport.h"

#include <fmt/format.h>

#include "PeFormat.h"

namespace inspect {

// An empty list is what makes an image sound. The plural follows the count: 1 gives "1 finding", 2
// gives "2 findings". The returned line ends in a newline, so callers append to it directly.
std::string ReportVerdict(const std::string &path, const pe::Findings &findings) {
  if (findings.empty())
    return fmt::format("{}: sound, no findings\n", path);
  return fmt::format("{}: DEFECTIVE, {} finding{}\n", path, findings.size(),
                     findings.size() == 1 ? "" : "s");
}

std::string ReportFindingLines(const pe::Findings &findings) {
  std::string text;
  for (const pe::Finding &f : findings)
    text += fmt::format("  finding [{}]: {}\n", f.check.name(), f.message);
  return text;
}

nlohmann::json ReportFindingsJson(const pe::Findings &findings) {
  // Starting from an explicit array makes an empty list serialise as [] instead of null.
  nlohmann::json out = nlohmann::json::array();
  for (const pe::Finding &f : findings)
    out.push_back({{"check", f.check.str()}, {"message", f.message}});
  return out;
}

std::string FormatInspection(const std::string &path, const Inspection &inspection) {
  std::string text = ReportVerdict(path, inspection.findings);
  if (inspection.headers) {
    const pe::PeHeaders &h = *inspection.headers;
    // The TE line shows the extent computed by ImageExtent(), the PE32 line the size_of_image
    // field itself. The JSON form uses ImageExtent() for both kinds.
    if (h.te) {
      text += fmt::format("  TE image ({} bytes of PE headers stripped), image base 0x{:08X}, "
                          "entry point RVA 0x{:X}, image extent 0x{:X}, subsystem {}, file {} "
                          "bytes\n",
                          h.stripped_size, h.image_base, h.entry_point, h.ImageExtent(),
                          h.subsystem, inspection.file_size);
    } else {
      text += fmt::format("  image base 0x{:08X}, entry point RVA 0x{:X}, size of image 0x{:X}, "
                          "subsystem {}, file {} bytes\n",
                          h.image_base, h.entry_point, h.size_of_image, h.subsystem,
                          inspection.file_size);
    }
    for (const pe::SectionHeader &s : h.sections) {
      // The widths are minimums that only line up the columns: an RVA of 0x1000 prints as 0x01000,
      // and a larger value widens its column instead of being cut.
      text +=
          fmt::format("  section {:<8} RVA 0x{:05X} size 0x{:05X}  file 0x{:05X} size "
                      "0x{:05X}  flags 0x{:08X}\n",
                      s.name, s.rva, s.virtual_size, s.raw_offset, s.raw_size, s.characteristics);
    }
  }
  if (inspection.relocations) {
    const RelocationSummary &r = *inspection.relocations;
    text += fmt::format("  relocations: {} HIGHLOW in {} block{}, {} padding\n", r.highlow,
                        r.blocks, r.blocks == 1 ? "" : "s", r.padding);
  }
  // The findings come last and do not depend on headers, so an image whose headers are absent
  // still gets its reasons listed.
  return text + ReportFindingLines(inspection.findings);
}

nlohmann::json InspectionJson(const std::string &path, const Inspection &inspection) {
  // All top-level keys are set here, so a consumer meets the same set whatever the inspection
  // could read; null then means not known, which a zero could not express.
  nlohmann::json out = {{"image", path},
                        {"ok", inspection.ok()},
                        {"findings", ReportFindingsJson(inspection.findings)},
                        {"file_size", inspection.file_size},
                        {"format", nullptr},
                        {"stripped_size", nullptr},
                        {"entry_point", nullptr},
                        {"image_base", nullptr},
                        {"subsystem", nullptr},
                        {"machine", nullptr},
                        {"size_of_image", nullptr},
                        {"sections", nlohmann::json::array()},
                        {"relocations", nullptr},
                        {"relocation_blocks", nullptr}};
  if (inspection.headers) {
    const pe::PeHeaders &h = *inspection.headers;
    out["format"] = h.te ? "TE" : "PE32";
    // Stays null for PE32, where no stripped header exists to be counted.
    if (h.te)
      out["stripped_size"] = h.stripped_size;
    out["entry_point"] = h.entry_point;
    out["image_base"] = h.image_base;
    out["subsystem"] = h.subsystem;
    out["machine"] = h.machine;
    out["size_of_image"] = h.ImageExtent();
    for (const pe::SectionHeader &s : h.sections) {
      // Numbers go out as plain JSON integers, not hex strings: an RVA of 0x1000 appears as 4096.
      // The two booleans are derived from the characteristics, which are kept beside them in full.
      out["sections"].push_back({{"name", s.name},
                                 {"rva", s.rva},
                                 {"virtual_size", s.virtual_size},
                                 {"file_offset", s.raw_offset},
                                 {"raw_size", s.raw_size},
                                 {"characteristics", s.characteristics},
                                 {"writable", (s.characteristics & pe::kScnMemWrite) != 0},
                                 {"executable", (s.characteristics & pe::kScnMemExecute) != 0}});
    }
  }
  if (inspection.relocations) {
    // This key is the count of HIGHLOW entries, not a list; the padding count appears in the text
    // form only.
    out["relocations"] = inspection.relocations->highlow;
    out["relocation_blocks"] = inspection.relocations->blocks;
  }
  return out;
}

} // namespace inspect
