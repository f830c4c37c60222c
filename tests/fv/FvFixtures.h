// Small firmware built for the tests: a PEIM file like the module's (a
// DEPEX, a pad and a PE32 section placed for 32-byte alignment, a name), and
// an image of one volume whose LZMA section holds a nested volume.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FfsBuilder.h"
#include "FfsFormat.h"
#include "Guid.h"
#include "ImageFile.h"

namespace fvtest {

using Bytes = std::vector<std::uint8_t>;

inline EFI_GUID G(const char *text) {
  return *pei::ParseGuid(text);
}

inline const EFI_GUID kOuterName = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A01");
inline const EFI_GUID kInnerName = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A02");
inline const EFI_GUID kCompressedFile = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A03");
inline const EFI_GUID kPeiCore = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A04");
inline const EFI_GUID kPeim = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05");

// A PEIM whose PE32 data starts 64 bytes into the file data, with the
// 128-byte alignment attribute: what the module's packaging does.
inline Bytes Peim(const EFI_GUID &name, std::size_t pe_bytes = 200) {
  Bytes body;
  Bytes depex = {fv::format::kDepexTrue, fv::format::kDepexEnd};
  fv::AppendSection(body, fv::MakeSection(fv::format::kSectionPeiDepex, depex));
  // The pad section runs from the next 4-byte boundary to 60, where the
  // PE32 section's header ends at 64.
  Bytes pad(60 - (body.size() + 3) / 4 * 4 - 4, 0);
  fv::AppendSection(body, fv::MakeSection(fv::format::kSectionRaw, pad));
  Bytes pe(pe_bytes, 0x5A);
  pe[0] = 'M';
  pe[1] = 'Z';
  fv::AppendSection(body, fv::MakeSection(fv::format::kSectionPe32, pe));
  fv::AppendSection(body,
                    fv::MakeSection(fv::format::kSectionUserInterface, fv::Utf16Z(u"TestPeim")));
  return fv::MakeFile(name, fv::format::kFileTypePeim, fv::AlignmentAttributes(32), body);
}

inline void Place(Bytes &volume, std::uint64_t at, const Bytes &file) {
  std::copy(file.begin(), file.end(), volume.begin() + static_cast<std::ptrdiff_t>(at));
}

// Outer volume (64 KiB): a volume-image file whose LZMA section holds a
// RAW section and the inner volume (16 KiB) with a PEI core file.
inline Bytes SmallImage() {
  Bytes inner = fv::MakeVolume(0x4000, kInnerName);
  Bytes core_body;
  fv::AppendSection(core_body, fv::MakeSection(fv::format::kSectionPe32, Bytes(100, 0x11)));
  Place(inner, 0x78, fv::MakeFile(kPeiCore, fv::format::kFileTypePeiCore, 0, core_body));

  Bytes content;
  fv::AppendSection(content, fv::MakeSection(fv::format::kSectionRaw, Bytes(8, 0)));
  fv::AppendSection(content, fv::MakeSection(fv::format::kSectionVolumeImage, inner));
  Bytes body = *fv::MakeLzmaSection(content);
  Bytes outer = fv::MakeVolume(0x10000, kOuterName);
  Place(outer, 0x78, fv::MakeFile(kCompressedFile, fv::format::kFileTypeVolumeImage, 0, body));
  return outer;
}

inline Bytes OvmfCode() {
  const std::string path = SCP_OVMF_CODE;
  if (path.empty())
    return {};
  pe::ImageFile file = pe::ReadImageFile(path);
  return file.error ? Bytes{} : file.bytes;
}

} // namespace fvtest
