/*
 * Checks a single FFS file and renders the outcome as text or JSON. InspectFfs reads the file,
 * applies the image rules to its one PE32 or TE section and, for PE32, checks where the section's
 * data will land. Image findings are merged into the file's own list, so that list alone decides
 * the verdict. Both renderers work only from the returned FfsInspection and cope with a missing
 * file or image, since the inspection can stop early.
 */
#include "FfsInspection.h"

#include <fmt/format.h>

#include "Depex.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FfsNames.h"
#include "FirmwareReader.h"
#include "FirmwareReport.h"
#include "Guid.h"
#include "InspectionReport.h"

namespace inspect {
namespace {

// The PE32 and TE sections: a PEIM carries its image in one of them.
std::vector<const fv::Section *> ImageSections(const fv::File &file) {
  // The pointers lead into file.sections and hold only while that vector is alive and unchanged.
  std::vector<const fv::Section *> out;
  // Only the file's top-level sections are looked at; an image inside an encapsulating section is
  // not counted.
  for (const fv::Section &s : file.sections) {
    if (s.type == fv::format::kSectionPe32 || s.type == fv::format::kSectionTe)
      out.push_back(&s);
  }
  return out;
}

} // namespace

FfsInspection InspectFfs(std::span<const std::uint8_t> bytes, const ImagePolicy &policy) {
  FfsInspection result;
  fv::FfsFileRead read = fv::ReadFfsFile(bytes);
  result.findings = std::move(read.findings);
  result.file = std::move(read.file);
  // A deleted file is not held to the image rules; whatever the reader found is the whole result.
  if (!result.file || result.file->deleted)
    return result;
  // Taken after the move into result, because f and the section pointers derived from it must
  // refer to the file that is kept.
  const fv::File &f = *result.file;
  const auto pe32 = ImageSections(f);
  // With reader findings present, a wrong count may only be a consequence of them, so no second
  // finding is added. With exactly one image section the checks go on even if the reader
  // complained.
  if (pe32.size() != 1 && !result.findings.empty())
    return result; // the sections were not all readable
  if (pe32.size() != 1) {
    result.findings.push_back(
        {"ffs-pe32", fmt::format("file {} has {} PE32 and TE sections; a PEIM has exactly one",
                                 pei::FormatGuid(f.name), pe32.size())});
    return result;
  }
  const fv::Section &s = *pe32.front();
  // The findings are copied with a label saying which section they concern, not moved, so the
  // Inspection stored in result.pe32 keeps its own unlabelled list.
  Inspection image = InspectImage(s.data, policy);
  const std::string label = fv::SectionTypeName(s.type) + " section: ";
  for (const pe::Finding &finding : image.findings)
    result.findings.push_back({finding.check, label + finding.message});
  // A TE header keeps no section alignment to place the data on.
  if (image.headers && !image.headers->te) {
    // Offsets within the file data: the volume places the data at the
    // file's alignment, so the PE32 data is aligned when both are.
    const std::uint64_t data_offset = s.offset + s.header_size;
    const std::uint32_t needed = image.headers->section_alignment;
    // Both conditions are needed. For an alignment of 0x20, data at 0x44 fails the first
    // (remainder 4). Data at 0x40 in a file aligned to 0x10 passes it but fails the second, as the
    // volume may put the file data at 0x10. Testing needed > 1 first also keeps zero out of the
    // modulo.
    if (needed > 1 && (data_offset % needed != 0 || f.alignment < needed)) {
      result.findings.push_back(
          {"ffs-pe32-alignment",
           fmt::format("the PE32 data lies 0x{:X} bytes into the file data and the file asks for "
                       "0x{:X}-byte alignment; the image needs its data on 0x{:X}",
                       data_offset, f.alignment, needed)});
    }
  }
  result.pe32 = std::move(image);
  return result;
}

namespace {

// A file on its own carries its state in one of two forms, and both are
// taken: as GenFfs writes it (the bits uninverted) or as a volume of erase
// polarity 1 holds it (inverted). Saying which spares the reader the sums.
const char *StateForm(std::uint8_t state) {
  // The whole byte must match, so a state with other bits set has neither form and yields null.
  if (state == fv::ValidFileState(false))
    return "standalone";
  if (state == fv::ValidFileState(true))
    return "erase_polarity_1";
  return nullptr;
}

// The same two cases as StateForm, worded for the text report; an unmatched state adds nothing to
// the line.
const char *StateFormText(std::uint8_t state) {
  if (state == fv::ValidFileState(false))
    return " (as GenFfs writes a file on its own)";
  if (state == fv::ValidFileState(true))
    return " (as a volume of erase polarity 1 holds it)";
  return "";
}

} // namespace

std::string FormatFfsInspection(const std::string &path, const FfsInspection &inspection) {
  std::string text = ReportVerdict(path, inspection.findings);
  if (inspection.file) {
    const fv::File &f = *inspection.file;
    const auto ui = f.UiName();
    text += fmt::format("  file {}{} {}, 0x{:X} bytes, attributes 0x{:02X} (data alignment "
                        "0x{:X}), state 0x{:02X}{}\n",
                        pei::FormatGuid(f.name), ui ? " \"" + *ui + "\"" : "",
                        fv::FileTypeName(f.type), f.size, f.attributes, f.alignment, f.state,
                        StateFormText(f.state));
    for (const fv::Section &s : f.sections) {
      text += fmt::format("  section {:<14} at 0x{:04X}, 0x{:X} bytes", fv::SectionTypeName(s.type),
                          s.offset, s.size);
      // A non-empty DEPEX is recognised by its content, before the section type is considered. A
      // section matching none of the branches ends after its size.
      if (!s.depex.empty())
        text += ": " + fv::DepexText(s.depex);
      else if (s.type == fv::format::kSectionUserInterface)
        text += ": \"" + s.text + "\"";
      else if (s.type == fv::format::kSectionVersion)
        text += fmt::format(": \"{}\" build {}", s.text, s.build_number);
      else if (s.type == fv::format::kSectionPe32 || s.type == fv::format::kSectionTe)
        text += fmt::format(", data at 0x{:X}", s.offset + s.header_size);
      text += "\n";
    }
  }
  // pe32 is empty when the inspection stopped before the image, and headers is empty when the
  // image itself was refused; either way there is nothing to print here.
  if (inspection.pe32 && inspection.pe32->headers) {
    const pe::PeHeaders &h = *inspection.pe32->headers;
    if (h.te) {
      text += fmt::format("  TE: image base 0x{:08X}, entry point RVA 0x{:X}, {} bytes of PE "
                          "headers stripped\n",
                          h.image_base, h.entry_point, h.stripped_size);
    } else {
      text += fmt::format("  PE32: image base 0x{:08X}, entry point RVA 0x{:X}, size of image "
                          "0x{:X}, section alignment 0x{:X}\n",
                          h.image_base, h.entry_point, h.size_of_image, h.section_alignment);
    }
  }
  return text + ReportFindingLines(inspection.findings);
}

nlohmann::json FfsInspectionJson(const std::string &path, const FfsInspection &inspection) {
  // The file and pe32 keys exist from the start as null, so a consumer finds them even after an
  // early stop.
  nlohmann::json out = {{"ffs", path},
                        {"ok", inspection.ok()},
                        {"findings", ReportFindingsJson(inspection.findings)},
                        {"file", nullptr},
                        {"pe32", nullptr}};
  if (inspection.file) {
    out["file"] = FileJson(*inspection.file);
    const char *form = StateForm(inspection.file->state);
    // A JSON string must not be built from a null pointer, so an unmatched state becomes JSON null
    // explicitly.
    out["file"]["state_form"] = form ? nlohmann::json(form) : nlohmann::json();
  }
  // The suffix is PE32 even when the image came from a TE section.
  if (inspection.pe32)
    out["pe32"] = InspectionJson(path + ":PE32", *inspection.pe32);
  return out;
}

} // namespace inspect
