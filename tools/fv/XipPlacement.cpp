/*
 * Works out where an image and its parts lie in the address space and rebases executables to run
 * there. ImageFlashBase gives the address of the image's first byte, AddressOf turns a part of the
 * image into an address, and RebaseFileImages takes the address of one FFS file. Rebased is the
 * single rule for which sections count; VisitSections applies it for the public walk, which the
 * rebasing uses too.
 */
#include "XipPlacement.h"

#include <algorithm>

#include <fmt/format.h>

#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "FfsNames.h"
#include "FirmwareReader.h"
#include "Guid.h"
#include "Rebase.h"

namespace fv {
namespace {

constexpr EFI_GUID kVolumeTopFile = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// Decides on the pair of types: a TE section counts in a PEIM but not in a DXE driver, and file
// types not listed have nothing rebased.
bool Rebased(std::uint8_t file_type, std::uint8_t section_type) {
  switch (file_type) {
  case format::kFileTypeSecurityCore:
  case format::kFileTypePeiCore:
  case format::kFileTypePeim:
  case format::kFileTypeCombinedPeimDriver:
    return section_type == format::kSectionPe32 || section_type == format::kSectionTe;
  case format::kFileTypeDriver:
  case format::kFileTypeDxeCore:
    return section_type == format::kSectionPe32;
  default:
    return false;
  }
}

// Descends only into GUID-defined sections that were not decoded and need no processing. Their
// inner sections lie in the file's own bytes, which RebaseFileImages relies on when it turns a
// section's data pointer into a file offset.
void VisitSections(std::uint8_t file_type, const std::vector<Section> &sections,
                   const std::function<void(const Section &)> &visit) {
  for (const Section &s : sections) {
    if (Rebased(file_type, s.type))
      visit(s);
    else if (s.type == format::kSectionGuidDefined && !s.decoded &&
             !(s.guided_attributes & format::kGuidedProcessingRequired))
      VisitSections(file_type, s.sections, visit);
  }
}

} // namespace

std::optional<std::uint64_t> ImageFlashBase(std::span<const std::uint8_t> image,
                                            const FirmwareImage &parsed) {
  if (parsed.volumes.empty() || image.size() > (1ull << 32))
    return std::nullopt;
  const Volume &last = parsed.volumes.back();
  if (last.offset + last.length != image.size() || !last.FindFile(kVolumeTopFile))
    return std::nullopt;
  // A 16 MiB image gives 0x100000000 - 0x1000000 = 0xFF000000. The size check above keeps the
  // subtraction from wrapping.
  return (1ull << 32) - image.size();
}

std::optional<std::uint64_t> AddressOf(std::span<const std::uint8_t> image, std::uint64_t base,
                                       std::span<const std::uint8_t> part) {
  const auto *begin = image.data(), *end = image.data() + image.size();
  // The length is compared with the room left, so no sum can overflow. An empty part at the very
  // end of the image is accepted.
  if (part.data() < begin || part.data() > end || part.size() > std::size_t(end - part.data()))
    return std::nullopt;
  return base + static_cast<std::uint64_t>(part.data() - begin);
}

bool ExecutesInPlace(std::uint8_t file_type) {
  return file_type == format::kFileTypeSecurityCore || file_type == format::kFileTypePeiCore ||
         file_type == format::kFileTypePeim || file_type == format::kFileTypeCombinedPeimDriver;
}

void ForEachRebasedImage(const File &file, const std::function<void(const Section &)> &visit) {
  VisitSections(file.type, file.sections, visit);
}

std::optional<std::string> RebaseFileImages(std::vector<std::uint8_t> &file, std::uint64_t address,
                                            std::vector<std::string> &notes) {
  const FfsFileRead read = ReadFfsFile(file);
  if (!read.file)
    return std::string("not a readable FFS file");
  const std::string name = pei::FormatGuid(read.file->name);
  // The parsed sections point into `file`, so changes go into a copy at the same offsets, and a
  // refusal halfway leaves the original whole.
  std::vector<std::uint8_t> rebased = file;
  std::vector<std::string> moved;
  std::optional<std::string> error;
  ForEachRebasedImage(*read.file, [&](const Section &s) {
    // The visit cannot be stopped early, so images after the first error are skipped here.
    if (error)
      return;
    const std::uint64_t offset = static_cast<std::uint64_t>(s.data.data() - file.data());
    const std::string what = SectionTypeName(s.type);
    const auto outcome =
        pe::RebaseImage(std::span(rebased).subspan(offset, s.data.size()), address + offset);
    if (const auto *why = std::get_if<std::string>(&outcome)) {
      error = fmt::format("file {}: its {} image cannot run at 0x{:X}, where it lands: {}", name,
                          what, address + offset, *why);
      return;
    }
    const pe::Rebased &done = std::get<pe::Rebased>(outcome);
    if (done.changed) {
      moved.push_back(fmt::format("file {}: {} image at 0x{:X} rebased from 0x{:08X} to 0x{:08X} "
                                  "({} relocations applied)",
                                  name, what, address + offset, done.old_base, done.new_base,
                                  done.relocations));
    }
  });
  if (error)
    return error;
  if (!moved.empty()) {
    // Sealing waits until the last image has been moved. When none moved, the file keeps its bytes
    // and its old seal.
    SealFile(rebased);
    file = std::move(rebased);
    notes.insert(notes.end(), moved.begin(), moved.end());
  }
  return std::nullopt;
}

} // namespace fv
