/*
 * Walks volumes, files and sections by recursion. The two volume walks call each other, since a
 * section may hold volumes or further sections. Pointers handed out lead into the caller's vectors
 * and last only while those stay unchanged.
 */
#include "FirmwareTree.h"

#include "FfsFormat.h"
#include "Guid.h"

namespace fv {
namespace {

// Searches nested sections but not the volumes in them, so a file never takes the name of a file
// inside such a volume.
const Section *FindUi(const std::vector<Section> &sections) {
  for (const Section &s : sections) {
    if (s.type == format::kSectionUserInterface)
      return &s;
    if (const Section *inner = FindUi(s.sections))
      return inner;
  }
  return nullptr;
}

void ForEachVolumeIn(const std::vector<Section> &sections,
                     const std::function<void(const Volume &)> &visit) {
  for (const Section &s : sections) {
    ForEachVolume(s.volumes, visit);
    ForEachVolumeIn(s.sections, visit);
  }
}

} // namespace

void ForEachVolume(const std::vector<Volume> &volumes,
                   const std::function<void(const Volume &)> &visit) {
  for (const Volume &v : volumes) {
    visit(v);
    for (const File &f : v.files)
      ForEachVolumeIn(f.sections, visit);
  }
}

const Volume *FindVolume(const std::vector<Volume> &volumes, const EFI_GUID &name) {
  const Volume *found = nullptr;
  ForEachVolume(volumes, [&](const Volume &v) {
    // The walk cannot stop early, so testing found keeps the first match.
    if (!found && v.name && pei::SameGuid(*v.name, name))
      found = &v;
  });
  return found;
}

const File *Volume::FindFile(const EFI_GUID &name) const {
  for (const File &f : files) {
    if (!f.deleted && pei::SameGuid(f.name, name))
      return &f;
  }
  return nullptr;
}

std::optional<std::string> File::UiName() const {
  const Section *ui = FindUi(sections);
  if (ui == nullptr)
    return std::nullopt;
  return ui->text;
}

} // namespace fv
