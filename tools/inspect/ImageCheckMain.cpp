// Build-time gate on the linked image: the same checks as `secpei inspect`,
// run before the image is given its final name, so a defective link never
// leaves a file that looks built.
#include <cstdio>

#include <fmt/format.h>

#include "ImageFile.h"
#include "ImageInspection.h"
#include "InspectionReport.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: scp_image_check IMAGE\n");
    return 2;
  }
  const std::string path = argv[1];
  pe::ImageFile file = pe::ReadImageFile(path);
  if (file.error) {
    fmt::print(stderr, "scp_image_check: {}: {}\n", path, *file.error);
    return 2;
  }
  const inspect::Inspection inspection = inspect::InspectImage(file.bytes);
  if (inspection.ok())
    return 0;
  fmt::print(stderr, "{}", inspect::FormatInspection(path, inspection));
  return 1;
}
