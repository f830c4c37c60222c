/*
 * Checks that an image can run in place from flash as an IA-32 PEIM. InspectImage parses the
 * headers, builds an ImageMap over the same bytes and passes both through a series of checks that
 * append to one FindingList. A check does not stop the ones after it, so one run reports problems
 * of several kinds together. Only unreadable headers end the inspection early. Tests on fields
 * that a TE header lacks are skipped for TE images.
 */
#include "ImageInspection.h"

#include <algorithm>

#include <fmt/format.h>

#include "ImageMap.h"
#include "PeFormat.h"

namespace inspect {
namespace {

using pe::FindingList;

// Clearing the lowest set bit leaves zero only when there was a single one: 0x20 & 0x1F is 0, but
// 0x30 & 0x2F is 0x20. Zero would pass that test, hence the separate check.
bool IsPowerOfTwo(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// Needs a non-zero alignment, as it divides by it. 0x1234 aligned to 0x20 becomes 0x1253, then
// 0x92 units, then 0x1240.
std::uint64_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void CheckFileHeader(const pe::PeHeaders &h, const ImagePolicy &policy, FindingList &out) {
  if (h.machine != pe::kMachineI386) {
    out.Add("machine",
            fmt::format("machine 0x{:04X} is not IA-32 (0x{:04X})", h.machine, pe::kMachineI386));
  }
  // Subsystem and base are compared with the policy, so callers can inspect images meant for
  // another address; the machine type is fixed.
  if (h.subsystem != policy.subsystem) {
    out.Add("subsystem", fmt::format("subsystem {} is not {}", h.subsystem, policy.subsystem));
  }
  if (h.image_base != policy.image_base) {
    out.Add("image-base",
            fmt::format("image base 0x{:08X} is not 0x{:08X}", h.image_base, policy.image_base));
  }
  // A TE header keeps neither alignment.
  if (!h.te && (h.file_alignment != h.section_alignment || !IsPowerOfTwo(h.section_alignment))) {
    out.Add("alignment",
            fmt::format("file alignment 0x{:X} and section alignment 0x{:X} must be one power "
                        "of two: the file is the running image",
                        h.file_alignment, h.section_alignment));
  }
}

void CheckSections(const pe::PeHeaders &h, std::uint64_t file_size, FindingList &out) {
  // Starting from the end of the headers lets the first section be tested for overlap like the
  // later ones.
  std::uint64_t previous_end = h.size_of_headers;
  std::string previous = "the headers";
  if (!h.te && h.size_of_headers > file_size) {
    out.Add("section-layout",
            fmt::format("SizeOfHeaders 0x{:X} is past the end of the file", h.size_of_headers));
  }
  for (const pe::SectionHeader &s : h.sections) {
    if (s.raw_offset != s.rva) {
      out.Add("section-offset",
              fmt::format("section {} is at file offset 0x{:X} but RVA 0x{:X}: executing in "
                          "place needs them equal",
                          s.name, s.raw_offset, s.rva));
    }
    // File data longer than the virtual size is accepted; only a shortfall matters, since no
    // loader fills in zeros for an image run in place.
    if (s.raw_size < s.virtual_size) {
      out.Add("section-raw-data",
              fmt::format("section {} has 0x{:X} bytes of file data for a virtual size of 0x{:X}: "
                          "the rest would be erased flash, not zeros",
                          s.name, s.raw_size, s.virtual_size));
    }
    // FileOffset gives no value when the data falls in the stripped part of a TE image. The range
    // test is in the else branch because it needs that value.
    if (const auto at = h.FileOffset(s); !at) {
      out.Add("section-raw-data",
              fmt::format("section {} data at PE file offset 0x{:X} lies in the 0x{:X} bytes "
                          "the TE image stripped",
                          s.name, s.raw_offset, h.stripped_size));
    } else if (*at + s.raw_size > file_size) {
      out.Add("section-raw-data",
              fmt::format("section {} data (0x{:X} bytes at 0x{:X}) runs past the end of the "
                          "file (0x{:X} bytes)",
                          s.name, s.raw_size, *at, file_size));
    }
    // Sections are expected in ascending RVA order. One at 0x1000 listed after one at 0x2000 is
    // reported here even if their ranges are disjoint.
    if (s.rva < previous_end) {
      out.Add("section-layout",
              fmt::format("section {} at RVA 0x{:X} overlaps {} (which end at 0x{:X})", s.name,
                          s.rva, previous, previous_end));
    }
    // Keeping the maximum means a short section inside a longer one cannot lower the limit for
    // those that follow. The sum is 64-bit so that it cannot wrap.
    previous_end = std::max(previous_end, std::uint64_t{s.rva} + s.virtual_size);
    previous = "section " + s.name;
    if (s.characteristics & pe::kScnMemWrite) {
      out.Add("writable-section",
              fmt::format("section {} is writable (characteristics 0x{:08X}): flash is not", s.name,
                          s.characteristics));
    }
  }
}

void CheckSizeOfImage(const pe::PeHeaders &h, FindingList &out) {
  std::uint64_t end = h.size_of_headers;
  for (const pe::SectionHeader &s : h.sections) {
    end = std::max(end, std::uint64_t{s.rva} + s.virtual_size);
  }
  // Guards AlignUp against a zero alignment; an alignment that is no power of two leaves the end
  // unrounded. Sections ending at 0x1A13 with alignment 0x20 call for a SizeOfImage of 0x1A20.
  if (IsPowerOfTwo(h.section_alignment))
    end = AlignUp(end, h.section_alignment);
  if (!h.te && h.size_of_image != end) {
    out.Add("size-of-image",
            fmt::format("SizeOfImage 0x{:X} does not match the sections, which end at 0x{:X}",
                        h.size_of_image, end));
  }
  // Computed in 64 bits, as a 32-bit sum would wrap past the limit unnoticed. Ending exactly at 4
  // GiB is allowed: at base 0xFFFB75C0 an image may take up to 0x48A40 bytes.
  if (std::uint64_t{h.image_base} + h.ImageExtent() > 0x1'0000'0000ull) {
    out.Add("size-of-image",
            fmt::format("image of 0x{:X} bytes at 0x{:08X} runs past the 4 GiB boundary",
                        h.ImageExtent(), h.image_base));
  }
}

void CheckEntryPoint(const pe::PeHeaders &h, const pe::ImageMap &map, FindingList &out) {
  // Asks for the section holding one byte at the entry point; null means that no section does.
  const pe::SectionHeader *s = map.SectionOf(h.entry_point, 1);
  if (s == nullptr || !(s->characteristics & pe::kScnMemExecute)) {
    out.Add("entry-point", fmt::format("entry point RVA 0x{:X} is not inside an executable section",
                                       h.entry_point));
  }
}

void CheckImports(const pe::PeHeaders &h, FindingList &out) {
  const pe::DataDirectory imports = h.Directory(pe::kImportDirectory);
  // Either field being non-zero counts as a directory, so a half-filled entry is reported too.
  if (imports.rva != 0 || imports.size != 0) {
    out.Add("import-directory",
            fmt::format("import directory present (RVA 0x{:X}, 0x{:X} bytes): nothing in PEI "
                        "resolves imports",
                        imports.rva, imports.size));
  }
}

// Returns nothing when the directory is empty or no block could be read. Otherwise it returns
// counts, even if some entries led to findings.
std::optional<RelocationSummary> CheckRelocations(const pe::PeHeaders &h, const pe::ImageMap &map,
                                                  FindingList &out) {
  // Does not return, so the flag and a missing directory can both be reported.
  if (h.file_characteristics & pe::kFileRelocsStripped) {
    out.Add("relocations-missing", "the file header says relocations were stripped");
  }
  const pe::DataDirectory directory = h.Directory(pe::kBaseRelocationDirectory);
  if (directory.size == 0) {
    out.Add("relocations-missing", "no base relocation directory");
    return std::nullopt;
  }
  pe::RelocationTable table = pe::ReadRelocations(directory, map);
  // A table that broke off after at least one block is not unreadable: its findings are passed on
  // and the entries that were read are still checked.
  const bool unreadable = table.blocks == 0 && !table.findings.empty();
  for (pe::Finding &f : table.findings)
    out.Add(f.check, std::move(f.message));
  if (unreadable)
    return std::nullopt;

  RelocationSummary summary;
  summary.blocks = table.blocks;
  const std::uint64_t image_start = h.image_base;
  // Held in 64 bits because an image ending at the 4 GiB boundary has the end 0x100000000, which
  // would become 0 in 32 bits and put every value out of range.
  const std::uint64_t image_end = image_start + h.ImageExtent();
  for (const pe::RelocationEntry &e : table.entries) {
    if (e.type == pe::kRelBasedAbsolute) {
      ++summary.padding;
      continue;
    }
    // An entry of another type is counted neither as highlow nor as padding, so the two counts can
    // add up to less than the table holds.
    if (e.type != pe::kRelBasedHighLow) {
      out.Add("relocation-type", fmt::format("relocation at RVA 0x{:X} has type {}; only "
                                             "HIGHLOW (3) and ABSOLUTE (0) belong in IA-32",
                                             e.rva, e.type));
      continue;
    }
    // Counted before the target is examined, so the total includes entries that fail the checks
    // below.
    ++summary.highlow;
    auto value = map.U32(e.rva);
    if (!value) {
      out.Add("relocation-target",
              fmt::format("relocation at RVA 0x{:X} patches bytes outside the file-backed part of "
                          "the image's sections",
                          e.rva));
      continue;
    }
    // The end is exclusive. With base 0xFFFB75C0 and an extent of 0x2000, 0xFFFB95BF is accepted
    // and 0xFFFB95C0 is not; the message therefore prints the end less one.
    if (*value < image_start || *value >= image_end) {
      out.Add("relocation-value",
              fmt::format("relocation at RVA 0x{:X} patches 0x{:08X}, which is outside the image "
                          "(0x{:08X} to 0x{:08X})",
                          e.rva, *value, image_start, image_end - 1));
    }
  }
  return summary;
}

} // namespace

Inspection InspectImage(std::span<const std::uint8_t> file, const ImagePolicy &policy) {
  Inspection result;
  result.file_size = file.size();
  pe::PeHeadersRead read = pe::ReadImageHeaders(file);
  result.headers = std::move(read.headers);
  if (!result.headers) {
    result.findings = std::move(read.findings);
    return result;
  }
  // Bound to the headers stored in result, after the move, so that h and the map use the copy that
  // is returned.
  const pe::PeHeaders &h = *result.headers;
  const pe::ImageMap map(h, file);
  FindingList out;
  // The order of the calls sets the order of the findings in the report; no check uses the outcome
  // of an earlier one.
  CheckFileHeader(h, policy, out);
  CheckSections(h, file.size(), out);
  CheckSizeOfImage(h, out);
  CheckEntryPoint(h, map, out);
  CheckImports(h, out);
  result.relocations = CheckRelocations(h, map, out);
  result.findings = out.Take();
  return result;
}

} // namespace inspect
