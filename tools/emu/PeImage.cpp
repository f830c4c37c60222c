/*
 * Turns a PE file into an image that can run where its bytes lie, then makes copies of it for a
 * chosen load address. Parsing does the checking: headers, entry point, section layout and each
 * relocation must pass before an image is returned. Loading relies on those checks and patches the
 * listed cells without testing them again.
 */
#include "PeImage.h"

#include <fmt/format.h>

#include "ImageMap.h"
#include "LittleEndian.h"
#include "PeFormat.h"
#include "PeHeaders.h"
#include "Relocations.h"

namespace emu {

namespace {

std::string FirstFinding(const pe::Findings &findings) {
  return findings.empty() ? "unreadable" : findings.front().message;
}

} // namespace

std::optional<PeImage> ParsePeImage(std::vector<std::uint8_t> bytes, std::string &error) {
  const pe::PeHeadersRead read = pe::ReadPeHeaders(bytes);
  if (!read.headers) {
    error = FirstFinding(read.findings);
    return std::nullopt;
  }
  const pe::PeHeaders &h = *read.headers;
  if (h.machine != pe::kMachineI386) {
    error = fmt::format("machine {:#06x} is not IA-32", h.machine);
    return std::nullopt;
  }
  PeImage image;
  image.entry_rva = h.entry_point;
  image.image_base = h.image_base;
  image.size_of_image = h.size_of_image;
  if (image.entry_rva == 0 || image.entry_rva >= image.size_of_image) {
    error = fmt::format("entry point RVA {:#x} lies outside the image", image.entry_rva);
    return std::nullopt;
  }
  // In place, the file is the memory: a section must sit at its RVA in the
  // file and hold all of its bytes there.
  for (const pe::SectionHeader &s : h.sections) {
    // A section without raw data passes only if its virtual size is zero too, since nothing here
    // would supply zero-filled memory. The sums are 64-bit so that a large RVA plus a size cannot
    // wrap below the limits.
    if ((s.raw_size != 0 && s.raw_offset != s.rva) || s.virtual_size > s.raw_size ||
        std::uint64_t{s.rva} + s.raw_size > bytes.size() ||
        std::uint64_t{s.rva} + s.virtual_size > image.size_of_image) {
      error = fmt::format("section {} is not laid out for execution in place", s.name);
      return std::nullopt;
    }
  }

  const pe::DataDirectory directory = h.Directory(pe::kBaseRelocationDirectory);
  if (directory.size != 0 && !(h.file_characteristics & pe::kFileRelocsStripped)) {
    const pe::ImageMap map(h, bytes);
    const pe::RelocationTable table = pe::ReadRelocations(directory, map);
    if (!table.findings.empty()) {
      error = table.findings.front().message;
      return std::nullopt;
    }
    for (const pe::RelocationEntry &e : table.entries) {
      // Absolute entries are padding in a relocation block and patch nothing.
      if (e.type == pe::kRelBasedAbsolute)
        continue;
      if (e.type != pe::kRelBasedHighLow) {
        error =
            fmt::format("base relocation of type {} at RVA {:#x} is not supported", e.type, e.rva);
        return std::nullopt;
      }
      // LoadAt indexes the file with this RVA unchecked, so a cell that cannot be read has to be
      // refused here.
      if (!map.U32(e.rva)) {
        error = fmt::format("base relocation at RVA {:#x} lies outside the image", e.rva);
        return std::nullopt;
      }
      image.highlow_fixups.push_back(e.rva);
    }
  }
  image.bytes = std::move(bytes);
  return image;
}

std::optional<std::vector<std::uint8_t>> LoadAt(const PeImage &image, std::uint32_t load_base,
                                                std::string &error) {
  std::vector<std::uint8_t> out = image.bytes;
  // Wrapping is harmless: from base 0xfff00000 to 0x00100000 the delta is 0x00200000, and a
  // pointer 0xfff01234 becomes 0x00101234.
  const std::uint32_t delta = load_base - image.image_base; // modulo 2^32
  if (delta == 0)
    return out;
  // Also reached when the relocation directory was marked stripped or held only padding, as
  // neither leaves a fix-up.
  if (image.highlow_fixups.empty()) {
    error =
        fmt::format("image has no base relocations, so it runs only at {:#x}", image.image_base);
    return std::nullopt;
  }
  // Offsets equal RVAs (checked when parsing), so a fix-up's RVA indexes
  // the file.
  for (std::uint32_t rva : image.highlow_fixups) {
    const std::span<std::uint8_t, 4> cell(out.data() + rva, 4);
    le::Write(cell, le::Read32(cell) + delta);
  }
  return out;
}

} // namespace emu
