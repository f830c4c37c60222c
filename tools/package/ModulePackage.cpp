/*
 * Builds the module's dependency expression, wraps its PE32 image in a PEIM file and fills in the
 * text templates that describe it. Names, version and GUIDs come from the module's own headers, so
 * the file and the descriptions agree. Nothing is kept between calls, and BuildModuleFfs reports a
 * bad image through the error text of its result.
 */
#include "ModulePackage.h"

#include <fmt/format.h>

#include "Depex.h"
#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "Guid/SecurityConfigVariables.h"
#include "PeHeaders.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"
#include "Utf16.h"

namespace package {
namespace {

std::string Narrow(std::u16string_view text) {
  return utf16::ToUtf8(text).utf8;
}

// The value must not contain the key: the search resumes at the start of the text just put in, so
// it would match again without end.
void Replace(std::string &text, const std::string &key, const std::string &value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
    text.replace(at, key.size(), value);
}

// The C initializer form EDK II's package declarations take.
std::string CGuid(const EFI_GUID &g) {
  // Doubled braces print as single ones, which gives the nested form {0x..., {0x...}}.
  return fmt::format("{{0x{:08x}, 0x{:04x}, 0x{:04x}, {{0x{:02x}, 0x{:02x}, 0x{:02x}, 0x{:02x}, "
                     "0x{:02x}, 0x{:02x}, 0x{:02x}, 0x{:02x}}}}}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

} // namespace

// The expression is in postfix order: two pushes, then the AND that joins them into one result,
// then the end mark.
std::vector<std::uint8_t> ModuleDepex() {
  return fv::EncodeDepex({{fv::format::kDepexPush, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID},
                          {fv::format::kDepexPush, PCD_PPI_GUID},
                          {fv::format::kDepexAnd, std::nullopt},
                          {fv::format::kDepexEnd, std::nullopt}});
}

ModuleFfs BuildModuleFfs(std::span<const std::uint8_t> image) {
  ModuleFfs ffs;
  const pe::PeHeadersRead read = pe::ReadPeHeaders(image);
  if (!read.headers) {
    ffs.error = read.findings.empty() ? "not a PE32 image" : read.findings.front().message;
    return ffs;
  }
  const std::uint32_t alignment = read.headers->section_alignment;
  // Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two. 0x1000 &
  // 0xFFF is 0 and passes; 0x1800 & 0x17FF is 0x1000 and is refused. The upper limit is 16 MiB.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > (16u << 20)) {
    ffs.error = fmt::format("section alignment 0x{:X} is not a power of two a volume can honour",
                            alignment);
    return ffs;
  }
  using namespace fv::format;
  std::vector<std::uint8_t> body;
  fv::AppendSection(body, fv::MakeSection(kSectionPeiDepex, ModuleDepex()));
  // Padding can align the image data only relative to the file, so the same alignment also goes
  // into the file's attributes below. Change both together.
  fv::AppendAlignedSection(body, kSectionPe32, image, alignment);
  fv::AppendSection(
      body, fv::MakeSection(kSectionUserInterface, fv::Utf16Z(SECURITY_CONFIG_PEI_BASE_NAME)));
  fv::AppendSection(body, fv::MakeSection(kSectionVersion,
                                          fv::VersionData(0, SECURITY_CONFIG_PEI_VERSION_STRING)));
  // A file on its own is written as GenFfs writes one, its state bits
  // uninverted (0x07); a volume of erase polarity 1 holds them inverted, and
  // whoever places the file (GenFv, fv insert) sets them for the volume.
  ffs.bytes = fv::MakeFile(SECURITY_CONFIG_PEI_FILE_GUID, kFileTypePeim,
                           fv::AlignmentAttributes(alignment), body, /*erase_polarity=*/false);
  return ffs;
}

std::string FillModuleDescription(std::string text) {
  // The closing @ keeps the plain keys apart from the _C@ ones, so the order of these calls does
  // not matter. A field the template lacks is skipped, and a repeated one is replaced each time.
  Replace(text, "@FILE_GUID@", pei::FormatGuid(SECURITY_CONFIG_PEI_FILE_GUID));
  Replace(text, "@BASE_NAME@", ModuleName());
  Replace(text, "@VERSION_STRING@", Narrow(SECURITY_CONFIG_PEI_VERSION_STRING));
  Replace(text, "@REGISTER_READ_PPI_GUID_C@", CGuid(REGISTER_READ_PPI_GUID));
  Replace(text, "@HASH_SOURCE_PPI_GUID_C@", CGuid(HASH_SOURCE_PPI_GUID));
  Replace(text, "@SECURITY_CONFIG_PUBLISHED_PPI_GUID_C@",
          CGuid(SECURITY_CONFIG_PUBLISHED_PPI_GUID));
  Replace(text, "@REGISTER_READ_PPI_GUID@", pei::FormatGuid(REGISTER_READ_PPI_GUID));
  Replace(text, "@HASH_SOURCE_PPI_GUID@", pei::FormatGuid(HASH_SOURCE_PPI_GUID));
  Replace(text, "@SECURITY_CONFIG_PUBLISHED_PPI_GUID@",
          pei::FormatGuid(SECURITY_CONFIG_PUBLISHED_PPI_GUID));
  Replace(text, "@SECURITY_CONFIG_VARIABLE_GUID@", pei::FormatGuid(SECURITY_CONFIG_VARIABLE_GUID));
  Replace(text, "@VBC_VARIABLE_GUID@", pei::FormatGuid(VBC_VARIABLE_GUID));
  return text;
}

// This name fills @BASE_NAME@ and is also the stem of the output file names in PackageMain.cpp,
// which keeps the two in step.
std::string ModuleName() {
  return Narrow(SECURITY_CONFIG_PEI_BASE_NAME);
}

} // namespace package
