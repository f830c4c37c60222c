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

// By name first (a damaged file keeps its name), then by content. Nothing
// when neither tells: such a file is not one of ours to judge, and calling it
// a defective image would say it was.
std::optional<InputKind> KindOf(const std::string &path, std::span<const std::uint8_t> bytes) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".ffs")
    return InputKind::FfsFile;
  if (extension == ".fd" || extension == ".fv")
    return InputKind::Firmware;
  if (extension == ".efi" || extension == ".te")
    return InputKind::PeImage;
  if (bytes.size() >= 2 &&
      ((bytes[0] == 'M' && bytes[1] == 'Z') || (bytes[0] == 'V' && bytes[1] == 'Z')))
    return InputKind::PeImage;
  if (fv::LooksLikeVolume(bytes))
    return InputKind::Firmware;
  return std::nullopt;
}

// Only the form asked for is built: a large tree's JSON would cost many
// times the text.
template <typename Result, typename Text, typename Json>
int Report(const InspectArgs &args, const Result &result, const Text &text, const Json &json) {
  if (args.json)
    fmt::print("{}\n", json().dump(2));
  else
    fmt::print("{}", text());
  return result.ok() ? kExitOk : kExitFault;
}

} // namespace

// An unreadable file, or one that is no image, FFS file or firmware by name
// or by content, is bad input (2); one that is, but not a sound one, is a
// defect (1), whatever state it is in.
int InspectCommand(const InspectArgs &args) {
  const std::string path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  pe::ImageFile file = pe::ReadImageFile(path);
  if (file.error) {
    fmt::print(stderr, "secpei: inspect: {}: {}\n", path, *file.error);
    return kExitUsage;
  }
  const std::optional<InputKind> kind = KindOf(path, file.bytes);
  if (!kind) {
    fmt::print(stderr,
               "secpei: inspect: {}: neither a PE32 or TE image (no MZ or VZ signature) nor a "
               "firmware image (no volume header); an FFS file is read as one when its name "
               "ends in .ffs\n",
               path);
    return kExitUsage;
  }
  switch (*kind) {
  case InputKind::FfsFile: {
    const inspect::FfsInspection ffs = inspect::InspectFfs(file.bytes);
    return Report(
        args, ffs, [&] { return inspect::FormatFfsInspection(path, ffs); },
        [&] { return inspect::FfsInspectionJson(path, ffs); });
  }
  case InputKind::Firmware: {
    fv::FirmwareImage image = fv::ReadFirmware(file.bytes);
    for (pe::Finding &finding : inspect::CheckXipBases(file.bytes, image, args.flash_base))
      image.findings.push_back(std::move(finding));
    return Report(
        args, image, [&] { return inspect::FormatFirmware(path, image); },
        [&] { return inspect::FirmwareJson(path, image); });
  }
  case InputKind::PeImage:
    break;
  }
  const inspect::Inspection inspection = inspect::InspectImage(file.bytes);
  return Report(
      args, inspection, [&] { return inspect::FormatInspection(path, inspection); },
      [&] { return inspect::InspectionJson(path, inspection); });
}

} // namespace secpei
