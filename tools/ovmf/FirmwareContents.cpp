/*
 * Looks through a firmware image for the harness and module files by their GUIDs. Visit and
 * VisitSections call each other, descending from volumes through files and sections into nested
 * volumes, so files inside a decoded compressed section are found too.
 */
#include "FirmwareContents.h"

#include <fmt/format.h>

#include "FirmwareAssembly.h"
#include "FirmwareReader.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"

namespace ovmf {

namespace {

void Visit(const std::vector<fv::Volume> &volumes, FirmwareContents &found);

void VisitSections(const std::vector<fv::Section> &sections, FirmwareContents &found) {
  for (const fv::Section &s : sections) {
    Visit(s.volumes, found);
    VisitSections(s.sections, found);
  }
}

void Visit(const std::vector<fv::Volume> &volumes, FirmwareContents &found) {
  for (const fv::Volume &v : volumes) {
    for (const fv::File &f : v.files) {
      // Skips the file's sections as well as its name.
      if (f.deleted)
        continue;
      if (pei::SameGuid(f.name, kHarnessFile))
        found.harness = true;
      if (pei::SameGuid(f.name, SECURITY_CONFIG_PEI_FILE_GUID))
        found.module = f.name;
      VisitSections(f.sections, found);
    }
  }
}

} // namespace

FirmwareContents ReadFirmwareContents(std::span<const std::uint8_t> firmware) {
  FirmwareContents found;
  const fv::FirmwareImage image = fv::ReadFirmware(firmware);
  // Finding neither file is no error: harness stays false, module empty.
  if (image.volumes.empty()) {
    found.error = "holds no firmware volume";
    return found;
  }
  Visit(image.volumes, found);
  return found;
}

} // namespace ovmf
