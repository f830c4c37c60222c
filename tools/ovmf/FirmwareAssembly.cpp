/*
 * Adds the harness and the module to the PEI volume of an OVMF code image. The image is parsed,
 * CheckLayout compares it with the expected structure and fills a Layout, the recipe turns into a
 * list of edits, and the edit library applies them in one go. A failure at any step returns with
 * the error set and no firmware, so a caller tests the firmware first.
 */
#include "FirmwareAssembly.h"

#include <fmt/format.h>

#include "Depex.h"
#include "FfsBuilder.h"
#include "FirmwareEdit.h"
#include "FirmwareReader.h"
#include "FlashUnit1.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "HarnessPi.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"

namespace ovmf {

// Namespace-scope constants are local to their file by default; the extern declaration in the
// header is what lets other files link to this one.
const EFI_GUID kHarnessFile = {
    0x5E0C2D71, 0x8B3A, 0x4C19, {0x9F, 0x46, 0x21, 0xA8, 0x3D, 0x6E, 0x0B, 0x95}};

namespace {

// The two volumes fill the code image without a gap: 0x348000 + 0x34000 = 0x37C000, which is
// kCodeBytes. A change to one of these three sizes has to keep that sum.
constexpr std::uint64_t kCompactVolumeBytes = 0x348000;
constexpr std::uint64_t kSecVolumeBytes = 0x34000;
constexpr std::uint8_t kFileTypePeiCore = 0x04;
constexpr std::uint8_t kFileTypePeim = 0x06;
constexpr std::uint8_t kFileTypeVolumeImage = 0x0B;
constexpr std::uint8_t kSectionRaw = 0x19;
constexpr std::uint8_t kSectionPe32 = 0x10;
constexpr std::uint8_t kSectionPeiDepex = 0x1B;
constexpr std::uint8_t kDepexPush = 0x02, kDepexAnd = 0x03, kDepexEnd = 0x08;
// The image's section alignment: PE32 data starts on it in the volume.
constexpr std::uint32_t kPe32Alignment = 32;

// Serves twice: CheckLayout finds the PEI volume by this name, and the edits name it as the place
// to insert files.
constexpr EFI_GUID kPeiVolume = {
    0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x06}};
constexpr EFI_GUID kPcdPeim = {
    0x9B3ADA4F, 0xAE56, 0x4C24, {0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50}};
constexpr EFI_GUID kVariablePeim = {
    0x34C8C28F, 0xB61C, 0x45A2, {0x8F, 0x2E, 0x89, 0xE4, 0x6B, 0xEC, 0xC6, 0x3B}};
// Spends about 1.5 s probing for a TPM that is never attached.
constexpr EFI_GUID kTpmConfigPeim = {
    0x8AD3148F, 0x945F, 0x46B4, {0x8A, 0xCD, 0x71, 0x46, 0x9E, 0xA7, 0x39, 0x45}};

// Writes the condition in postfix order, with an AND after each GUID but the first. One GUID gives
// PUSH, END; two give PUSH, PUSH, AND, END. The pointers are read only during the call, so they
// may refer to short-lived objects.
std::vector<std::uint8_t> Depex(std::initializer_list<const EFI_GUID *> all_of) {
  std::vector<fv::DepexOp> ops;
  bool first = true;
  for (const EFI_GUID *guid : all_of) {
    ops.push_back({kDepexPush, *guid});
    if (!first)
      ops.push_back({kDepexAnd, std::nullopt});
    first = false;
  }
  ops.push_back({kDepexEnd, std::nullopt});
  return fv::EncodeDepex(ops);
}

// A PEIM file: its dependency expression, then the PE32 section with its
// data on the image's section alignment (a RAW section pads before it).
std::vector<std::uint8_t> PeimFile(const EFI_GUID &name, std::span<const std::uint8_t> depex,
                                   std::span<const std::uint8_t> pe32) {
  std::vector<std::uint8_t> body;
  fv::AppendSection(body, fv::MakeSection(kSectionPeiDepex, depex));
  constexpr std::size_t kHeader = 4;
  // Sections start on 4-byte boundaries, so this is where the next one will begin once the body is
  // padded.
  std::size_t at = (body.size() + 3) & ~std::size_t{3};
  // Aligns the PE32 data, not its header. With a 40-byte body, at + kHeader is 44, 12 past a
  // boundary, so the gap is 20: a RAW section of 4 header and 16 payload bytes puts the PE32
  // header at 60 and its data at 64.
  std::size_t gap = (kPe32Alignment - (at + kHeader) % kPe32Alignment) % kPe32Alignment;
  // The padding is itself a section and needs room for its own header. A gap of exactly 4 is an
  // empty RAW section.
  if (gap != 0 && gap < kHeader)
    gap += kPe32Alignment;
  if (gap != 0)
    fv::AppendSection(body, fv::MakeSection(kSectionRaw, std::vector<std::uint8_t>(gap - kHeader)));
  fv::AppendSection(body, fv::MakeSection(kSectionPe32, pe32));
  // The offsets above count from the start of the body. They hold in the volume only because this
  // attribute asks for the body itself to be placed on the same alignment.
  return fv::MakeFile(name, kFileTypePeim, fv::AlignmentAttributes(kPe32Alignment), body);
}

// Returns a pointer into the volume, valid only as long as the parsed image lives, or null when no
// undeleted file has the name.
const fv::File *FindFile(const fv::Volume &volume, const EFI_GUID &name) {
  for (const fv::File &f : volume.files) {
    if (!f.deleted && pei::SameGuid(f.name, name))
      return &f;
  }
  return nullptr;
}

// What the assembly needs to know from the parsed package; meaningful only when CheckLayout
// returned no message.
struct Layout {
  EFI_GUID dxe_volume{};
  std::uint64_t pei_free = 0;
};

// Every fact the assembly and the target rely on, each with its own message.
std::optional<std::string> CheckLayout(const fv::FirmwareImage &image, Layout &layout) {
  if (!image.ok())
    return fmt::format("the package image does not read soundly ({} findings, first: {})",
                       image.findings.size(), image.findings.front().message);
  // The count is tested first because the indexing after it depends on it; the same holds for the
  // files and sections below.
  if (image.volumes.size() != 2 || image.volumes[0].offset != 0 ||
      image.volumes[0].length != kCompactVolumeBytes ||
      image.volumes[1].offset != kCompactVolumeBytes || image.volumes[1].length != kSecVolumeBytes)
    return "expected two volumes, FVMAIN_COMPACT (0x348000 bytes at 0) then SECFV (0x34000)";
  const fv::Volume &compact = image.volumes[0];
  if (compact.files.size() != 1 || compact.files[0].type != kFileTypeVolumeImage ||
      compact.files[0].sections.size() != 1 || !compact.files[0].sections[0].decoded)
    return "FVMAIN_COMPACT does not hold exactly one volume-image file with one LZMA section";
  const fv::Section &lzma = compact.files[0].sections[0];
  const fv::Volume *pei = nullptr;
  const fv::Volume *dxe = nullptr;
  for (const fv::Section &s : lzma.sections) {
    for (const fv::Volume &v : s.volumes) {
      // The PEI volume is known by name. Another named volume is taken for the DXE one, the last
      // found winning; unnamed volumes are passed over.
      if (v.name && pei::SameGuid(*v.name, kPeiVolume))
        pei = &v;
      else if (v.name)
        dxe = &v;
    }
  }
  if (pei == nullptr)
    return "the compressed section holds no PEI volume named " + pei::FormatGuid(kPeiVolume);
  if (dxe == nullptr)
    return "the compressed section holds no named volume besides the PEI one (the DXE volume)";
  bool core = false;
  for (const fv::File &f : pei->files)
    core = core || f.type == kFileTypePeiCore;
  if (!core)
    return "the PEI volume holds no PEI core";
  // The type is checked as well as the name, so a package whose TPM configuration PEIM was already
  // retyped to RAW is refused.
  for (const auto &[guid, what] :
       {std::pair{&kPcdPeim, "the PCD PEIM"}, std::pair{&kVariablePeim, "the variable PEIM"},
        std::pair{&kTpmConfigPeim, "the TPM configuration PEIM"}}) {
    const fv::File *f = FindFile(*pei, *guid);
    if (f == nullptr || f->type != kFileTypePeim)
      return fmt::format("the PEI volume holds no {} ({})", what, pei::FormatGuid(*guid));
  }
  if (!pei->erase_polarity)
    return "the PEI volume's erase polarity is 0";
  // The pointer is set only for volumes that have a name, so the dereference holds. The GUID is
  // copied.
  layout.dxe_volume = *dxe->name;
  // Counts only the space after the last file, where new files are appended.
  layout.pei_free = pei->length - pei->free_offset;
  return std::nullopt;
}

} // namespace

AssemblyResult AssembleFirmware(const AssemblyInput &in) {
  AssemblyResult result;
  // Checked before parsing, so a file of the wrong kind gets a plain message about its size.
  if (in.package.size() != kCodeBytes) {
    result.error =
        fmt::format("the package image is {:#x} bytes, not {:#x}", in.package.size(), kCodeBytes);
    return result;
  }
  const fv::FirmwareImage image = fv::ReadFirmware(in.package);
  Layout layout;
  if (auto why = CheckLayout(image, layout)) {
    result.error = *why;
    return result;
  }

  fv::FirmwareEdits edits;
  // The harness goes in under both recipes and is listed ahead of the module. Its dependency
  // expression holds it back until the variable and PCD services it names are installed.
  edits.insert_into = kPeiVolume;
  edits.insert.push_back(PeimFile(
      kHarnessFile, Depex({&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, &PCD_PPI_GUID}), in.harness));
  // Here the module must be a bare image, which gets a new file around it. Waiting on the
  // harness's PPI makes the PEI dispatcher start the module only after the harness has installed
  // it.
  if (in.recipe == Recipe::Table) {
    edits.insert.push_back(
        PeimFile(SECURITY_CONFIG_PEI_FILE_GUID, Depex({&HARNESS_READY_PPI_GUID}), in.module));
    edits.retype_to_raw.push_back(kTpmConfigPeim);
    edits.empty_volumes.push_back(layout.dxe_volume);
  } else if (fv::ReadFfsFile(in.module).ok()) {
    const fv::FfsFileRead shipped = fv::ReadFfsFile(in.module);
    // ReadFirmwareContents recognises the module by this file name, so a file with another name is
    // refused. One that matches is inserted byte for byte.
    if (!pei::SameGuid(shipped.file->name, SECURITY_CONFIG_PEI_FILE_GUID)) {
      result.error = "the FFS file given is not the module's (its name is " +
                     pei::FormatGuid(shipped.file->name) + ")";
      return result;
    }
    edits.insert.emplace_back(in.module.begin(), in.module.end());
  } else {
    // An image: packaged as it ships, with its real dependency expression.
    edits.insert.push_back(PeimFile(SECURITY_CONFIG_PEI_FILE_GUID,
                                    Depex({&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, &PCD_PPI_GUID}),
                                    in.module));
  }
  // An upper bound: each file is charged 2 * 32 + 24 = 88 bytes on top of its size. Files of
  // 0x1000 and 0x2000 bytes therefore need 0x30B0. A tight fit can be refused although exact
  // packing would succeed.
  std::uint64_t needed = 0;
  for (const auto &file : edits.insert)
    needed += file.size() + 2 * kPe32Alignment + 24; // alignment pad files at worst
  if (needed > layout.pei_free) {
    result.error = fmt::format("the PEI volume has {:#x} bytes free, {:#x} are needed",
                               layout.pei_free, needed);
    return result;
  }
  fv::EditResult edited = fv::EditFirmware(in.package, edits);
  if (!edited.image) {
    result.error = edited.error;
    return result;
  }
  result.firmware = std::move(edited.image);
  return result;
}

} // namespace ovmf
