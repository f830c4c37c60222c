#include "FirmwareTree.h"

#include "FfsFormat.h"

namespace fv {
namespace {

const Section *FindUi(const std::vector<Section> &sections) {
  for (const Section &s : sections) {
    if (s.type == format::kSectionUserInterface)
      return &s;
    if (const Section *inner = FindUi(s.sections))
      return inner;
  }
  return nullptr;
}

} // namespace

std::optional<std::string> File::UiName() const {
  const Section *ui = FindUi(sections);
  if (ui == nullptr)
    return std::nullopt;
  return ui->text;
}

} // namespace fv
