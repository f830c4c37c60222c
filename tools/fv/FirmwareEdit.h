// Edits a firmware image the way its build would have laid it out, and
// hands back only an image that reads back sound:
//   - inserts whole FFS files into a volume's free space, each at the data
//     alignment its attributes ask for (a pad file fills the gap), with the
//     state of a valid file for that volume's erase polarity;
//   - rebases every PE32 and TE image it places (inserted or replacing
//     another) in a volume whose address is known to where it lands, as a
//     volume build does, or refuses saying why it cannot run there;
//   - removes files by name: a pad file takes the place of each (the last
//     file of a volume gives its place back to the free space), so nothing
//     else moves;
//   - replaces files by name with new ones: in the old one's place when it
//     fits there (pad files around it where needed), else that place is
//     padded and the new file goes into the volume's free space;
//   - retypes files to RAW by name, so a core skips them;
//   - empties volumes by their extended-header name (the headers stay, the
//     rest is erased);
//   - recompresses every LZMA section whose content changed, with the real
//     decoded size in its header, and rewrites the sizes and checksums of
//     every section and file on the way out. A section or file that changes
//     size must be the last in what holds it: nothing is ever moved.
// The input must read without findings; every file to insert or replace
// with must be a sound FFS file that is not marked deleted, and the volume a
// file goes into must not end up with two PEI cores; every GUID named must
// be found, a file to remove or replace exactly once. The result is read
// back before it is returned: the files placed are compared byte for byte
// (as rebased), and the removed ones must be gone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PiPei.h"

namespace fv {

struct FirmwareEdits {
  // The volume (by name) that receives `insert`; without one, the volume
  // that holds the PEI core.
  std::optional<EFI_GUID> insert_into;
  std::vector<std::vector<std::uint8_t>> insert; // in this order
  std::vector<EFI_GUID> retype_to_raw;
  std::vector<EFI_GUID> empty_volumes;
  std::vector<EFI_GUID> remove;
  std::vector<std::vector<std::uint8_t>> replace; // each replaces the file of its name
  // Only files of the volume with this name are removed and replaced.
  std::optional<EFI_GUID> remove_replace_in;
  // The address of the image's first byte, which places every volume that
  // is not inside compressed data; without one, the image's own where it
  // ends at 4 GiB (see ImageFlashBase), else no image is rebased.
  std::optional<std::uint64_t> flash_base;
};

struct EditResult {
  std::optional<std::vector<std::uint8_t>> image;
  std::string error;              // set when image is absent
  std::vector<std::string> notes; // each image rebased, each placed where none could be
  // What the edit did, however often a GUID was named.
  std::size_t files_retyped = 0;
  std::size_t volumes_emptied = 0;
};

EditResult EditFirmware(std::span<const std::uint8_t> image, const FirmwareEdits &edits);

} // namespace fv
