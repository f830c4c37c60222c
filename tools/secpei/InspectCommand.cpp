#include <fmt/format.h>

#include "Commands.h"
#include "ImageFile.h"
#include "ImageInspection.h"
#include "InspectionReport.h"

namespace secpei {

// An unreadable file is bad input (2); a file that reads but is no sound
// image is a defect (1), whatever state its headers are in.
int InspectCommand(const InspectArgs &args) {
  const std::string path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  pe::ImageFile file = pe::ReadImageFile(path);
  if (file.error) {
    fmt::print(stderr, "secpei: inspect: {}: {}\n", path, *file.error);
    return kExitUsage;
  }
  const inspect::Inspection inspection = inspect::InspectImage(file.bytes);
  if (args.json) {
    fmt::print("{}\n", inspect::InspectionJson(path, inspection).dump(2));
  } else {
    fmt::print("{}", inspect::FormatInspection(path, inspection));
  }
  return inspection.ok() ? kExitOk : kExitFault;
}

} // namespace secpei
