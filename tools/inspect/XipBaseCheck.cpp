/*
 * Compares the ImageBase of images that execute from flash with the base their position in flash
 * calls for, and adds a finding for each mismatch. The walk goes from volumes to files to the
 * rebased image sections within them.
 */
#include "XipBaseCheck.h"

#include <fmt/format.h>

#include "FfsNames.h"
#include "Guid.h"
#include "PeHeaders.h"
#include "Rebase.h"
#include "XipPlacement.h"

namespace inspect {

pe::Findings CheckXipBases(std::span<const std::uint8_t> image, const fv::FirmwareImage &parsed,
                           std::optional<std::uint64_t> flash_base) {
  // A base given by the caller wins over the one derived from the image. With neither, the result
  // is empty, which then means unchecked.
  if (!flash_base)
    flash_base = fv::ImageFlashBase(image, parsed);
  pe::FindingList out;
  if (!flash_base)
    return out.Take();
  fv::ForEachVolume(parsed.volumes, [&](const fv::Volume &v) {
    for (const fv::File &f : v.files) {
      if (f.deleted || !fv::ExecutesInPlace(f.type))
        continue;
      fv::ForEachRebasedImage(f, [&](const fv::Section &s) {
        const auto address = fv::AddressOf(image, *flash_base, s.data);
        const pe::PeHeadersRead read = pe::ReadImageHeaders(s.data);
        // Unreadable headers add no finding here.
        if (!address || !read.headers)
          return;
        const pe::PeHeaders &h = *read.headers;
        // A TE image has lost header bytes, so its expected base is not simply the address where
        // its data lies.
        const std::uint64_t wanted = pe::XipImageBase(h.te, h.stripped_size, *address);
        if (h.image_base == wanted)
          return;
        const auto ui = f.UiName();
        out.Add("xip-base",
                fmt::format("file {}{} {}: its {} image lies at 0x{:X} but has ImageBase 0x{:08X} "
                            "(running there needs 0x{:X}); a core runs it in place before memory "
                            "without relocating it",
                            pei::FormatGuid(f.name), ui ? " \"" + *ui + "\"" : "",
                            fv::FileTypeName(f.type), fv::SectionTypeName(s.type), *address,
                            h.image_base, wanted));
      });
    }
  });
  return out.Take();
}

} // namespace inspect
