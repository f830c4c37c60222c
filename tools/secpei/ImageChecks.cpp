/*
 * Decides whether an image may be run as asked, and puts the reason in words if not. The file is
 * read and inspected first; the load base is then checked against the alignment found in its
 * headers, so one inspection serves both questions.
 */
#include "ImageChecks.h"

#include <fmt/format.h>

#include "ImageFile.h"
#include "ImageInspection.h"

namespace secpei {

std::optional<std::string> RefuseImage(const RunArgs &args) {
  const std::string path = args.image_path.empty() ? DefaultImagePath() : args.image_path;
  const pe::ImageFile file = pe::ReadImageFile(path);
  if (file.error)
    return fmt::format("{}: {}", path, *file.error);
  const inspect::Inspection inspection = inspect::InspectImage(file.bytes);
  if (!inspection.ok() && !args.run_defective) {
    std::vector<std::string> found;
    for (const pe::Finding &finding : inspection.findings)
      found.push_back(fmt::format("{}: {}", finding.check.name(), finding.message));
    return fmt::format("{}: inspect finds the image defective ({}); --run-defective runs it anyway",
                       path, fmt::join(found, "; "));
  }
  // Sections keep their alignment only when the whole image moves by a
  // multiple of it.
  if (args.load_base && inspection.headers) {
    // With an alignment of 0x1000, a base of 0x80000800 leaves 0x800 and is refused. Zero is
    // skipped because a remainder by zero is undefined; an image let through by run_defective may
    // have one.
    const std::uint32_t alignment = inspection.headers->section_alignment;
    if (alignment != 0 && *args.load_base % alignment != 0) {
      return fmt::format(
          "--load-base {:#x} is not a multiple of the image's section alignment {:#x}",
          *args.load_base, alignment);
    }
  }
  return std::nullopt;
}

} // namespace secpei
