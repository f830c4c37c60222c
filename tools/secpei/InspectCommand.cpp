#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "Commands.h"
#include "FfsInspection.h"
#include "FirmwareReader.h"
#include "FirmwareReport.h"
#include "ImageFile.h"
#include "ImageInspection.h"
#include "InspectionReport.h"
#include "XipBaseCheck.h"

namespace secpei {
namespace {

enum class InputKind { PeImage, FfsFile, Firmware };

// By name first (a damaged file keeps its name), then by content; anything
// else is taken for a PE32 image, as before FFS files and firmware existed.
InputKind KindOf(const std::string &path, std::span<const std::uint8_t> bytes) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".ffs")
    return InputKind::FfsFile;
  if (extension == ".fd" || extension == ".fv")
    return InputKind::Firmware;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
    return InputKind::PeImage;
  if (fv::LooksLikeVolume(bytes))
    return InputKind::Firmware;
  return InputKind::PeImage;
}

template <typename Result>
int Report(const InspectArgs &args, const Result &result, const std::string &text,
           const nlohmann::json &json) {
  if (args.json)
    fmt::print("{}\n", json.dump(2));
  else
    fmt::print("{}", text);
  return result.ok() ? kExitOk : kExitFault;
}

} // namespace

// An unreadable file is bad input (2); a file that reads but is no sound
// image, FFS file or firmware is a defect (1), whatever state it is in.
int InspectCommand(const InspectArgs &args) {
  const std::string path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  pe::ImageFile file = pe::ReadImageFile(path);
  if (file.error) {
    fmt::print(stderr, "secpei: inspect: {}: {}\n", path, *file.error);
    return kExitUsage;
  }
  switch (KindOf(path, file.bytes)) {
  case InputKind::FfsFile: {
    const inspect::FfsInspection ffs = inspect::InspectFfs(file.bytes);
    return Report(args, ffs, inspect::FormatFfsInspection(path, ffs),
                  inspect::FfsInspectionJson(path, ffs));
  }
  case InputKind::Firmware: {
    fv::FirmwareImage image = fv::ReadFirmware(file.bytes);
    for (pe::Finding &finding : inspect::CheckXipBases(file.bytes, image, args.flash_base))
      image.findings.push_back(std::move(finding));
    return Report(args, image, inspect::FormatFirmware(path, image),
                  inspect::FirmwareJson(path, image));
  }
  case InputKind::PeImage:
    break;
  }
  const inspect::Inspection inspection = inspect::InspectImage(file.bytes);
  return Report(args, inspection, inspect::FormatInspection(path, inspection),
                inspect::InspectionJson(path, inspection));
}

} // namespace secpei
