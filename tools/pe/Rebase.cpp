/*
 * Works in two passes over one buffer: the first parses the headers, goes through the reasons to
 * refuse and collects the file offset of each field to patch, and the second writes. XipImageBase
 * turns the landing address into the ImageBase that is compared, range-checked and finally stored.
 * A refusal comes back as text in the variant, a success as a Rebased.
 */
#include "Rebase.h"

#include <vector>

#include <fmt/format.h>

#include "ImageMap.h"
#include "LittleEndian.h"
#include "PeFormat.h"
#include "PeHeaders.h"
#include "Relocations.h"

namespace pe {

// For a TE image at 0xFFF00000 with a stripped size of 0x1B8, the result is 0xFFF00000 + 0x28 -
// 0x1B8 = 0xFFEFFE70, which lies below the first byte of the file.
std::uint64_t XipImageBase(bool te, std::uint16_t stripped_size, std::uint64_t address) {
  return te ? address + kTeHeaderSize - stripped_size : address;
}

std::variant<Rebased, std::string> RebaseImage(std::span<std::uint8_t> image,
                                               std::uint64_t address) {
  PeHeadersRead read = ReadImageHeaders(image);
  if (!read.headers)
    return "not a readable PE32 or TE image: " + read.findings.front().message;
  const PeHeaders &h = *read.headers;
  Rebased result;
  result.old_base = h.image_base;
  const std::uint64_t wanted = XipImageBase(h.te, h.stripped_size, address);
  // Tested before the machine and relocation checks, so an image already at its base succeeds even
  // when it could not be moved.
  if (wanted == h.image_base) {
    result.new_base = h.image_base;
    return result;
  }
  if (h.machine != kMachineI386)
    return fmt::format("machine 0x{:04X} is not IA-32: only IA-32 images are rebased", h.machine);
  // The sum is 64-bit and may reach the boundary itself: base 0xFFFF0000 with extent 0x10000 is
  // accepted.
  if (wanted + h.ImageExtent() > 0x1'0000'0000ull) {
    return fmt::format("at 0x{:X} its 0x{:X} bytes would run past the 4 GiB boundary", wanted,
                       h.ImageExtent());
  }
  if (!h.te) {
    if (h.section_alignment != h.file_alignment) {
      return fmt::format("its section alignment 0x{:X} and file alignment 0x{:X} differ: it "
                         "cannot run where it lies",
                         h.section_alignment, h.file_alignment);
    }
    // The zero test keeps the modulo from dividing by zero.
    if (h.section_alignment != 0 && wanted % h.section_alignment != 0) {
      return fmt::format("0x{:X} is not on its 0x{:X}-byte section alignment", wanted,
                         h.section_alignment);
    }
  }
  const DataDirectory directory = h.Directory(kBaseRelocationDirectory);
  // Refusing an empty directory here also meets the precondition of ReadRelocations.
  if ((!h.te && (h.file_characteristics & kFileRelocsStripped)) || directory.size == 0) {
    return fmt::format("it has no base relocations, so it runs only at its ImageBase 0x{:08X}",
                       h.image_base);
  }
  const ImageMap map(h, image);
  const RelocationTable table = ReadRelocations(directory, map);
  if (!table.findings.empty())
    return "its relocation table is damaged: " + table.findings.front().message;
  // Every target is found before one is patched, so a refusal changes nothing.
  std::vector<std::uint64_t> targets;
  for (const RelocationEntry &e : table.entries) {
    if (e.type == kRelBasedAbsolute)
      continue;
    if (e.type != kRelBasedHighLow)
      return fmt::format("its relocation at RVA 0x{:X} has type {}, not HIGHLOW", e.rva, e.type);
    // Asking for four bytes makes sure the whole field is in the file, which the unchecked subspan
    // in the patch loop relies on.
    const auto at = map.FileOffset(e.rva, 4);
    if (!at) {
      return fmt::format("its relocation at RVA 0x{:X} patches bytes outside its sections' file "
                         "data",
                         e.rva);
    }
    targets.push_back(*at);
  }
  // Moving down works through wraparound: from 0xFFF00000 to 0x00100000 delta is 0x00200000, and a
  // field of 0xFFF01234 becomes 0x00101234.
  const std::uint32_t delta = static_cast<std::uint32_t>(wanted) - h.image_base; // modulo 2^32
  for (const std::uint64_t at : targets) {
    const auto bytes = image.subspan(static_cast<std::size_t>(at)).first<4>();
    le::Write(bytes, le::Read32(bytes) + delta);
  }
  // ImageBase is 8 bytes wide in a TE header but 4 in a PE32 optional header, where it is reached
  // past the 4-byte signature and the file header.
  if (h.te) {
    le::Write(image.subspan(kTeImageBaseOffset, 8), wanted);
  } else {
    const std::uint64_t field = std::uint64_t{h.pe_offset} + 4 + kFileHeaderSize + kImageBaseOffset;
    le::Write(image.subspan(static_cast<std::size_t>(field), 4), wanted);
  }
  result.changed = true;
  result.new_base = static_cast<std::uint32_t>(wanted);
  result.relocations = static_cast<std::uint32_t>(targets.size());
  return result;
}

} // namespace pe
