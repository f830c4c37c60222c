// Build step, between the link and the image check: points the linked
// image's debug directory at its CodeView entry (see DebugDirectory.h).
#include <fmt/format.h>

#include "AtomicFile.h"
#include "DebugDirectory.h"
#include "ImageFile.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: scp_debug_directory IMAGE DEBUG_FILE_NAME\n");
    return 2;
  }
  pe::ImageFile file = pe::ReadImageFile(argv[1]);
  if (file.error) {
    fmt::print(stderr, "scp_debug_directory: {}: {}\n", argv[1], *file.error);
    return 1;
  }
  if (auto why = package::PointAtDebugDirectory(file.bytes, argv[2])) {
    fmt::print(stderr, "scp_debug_directory: {}: {}\n", argv[1], *why);
    return 1;
  }
  if (auto error = fv::WriteFileAtomically(argv[1], file.bytes)) {
    fmt::print(stderr, "scp_debug_directory: {}: {}\n", argv[1], *error);
    return 1;
  }
  return 0;
}
