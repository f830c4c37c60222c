// Layouts and values of firmware volumes, FFS files, sections and
// dependency expressions, as the PEI core and the build tools read them.
#pragma once

#include <cstdint>

#include "PiPei.h"

namespace fv::format {

// Files lie on 8-byte, sections on 4-byte boundaries; data on what its
// file asks for.
constexpr std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Firmware volume header: 0x38 bytes, then the block map.
inline constexpr std::uint64_t kVolumeHeaderSize = 0x38;
inline constexpr std::uint64_t kFileSystemGuidOffset = 16;
inline constexpr std::uint64_t kVolumeLengthOffset = 32;
inline constexpr std::uint64_t kSignatureOffset = 40;
inline constexpr std::uint32_t kVolumeSignature = 0x4856465F; // "_FVH"
inline constexpr std::uint64_t kAttributesOffset = 44;
inline constexpr std::uint64_t kHeaderLengthOffset = 48;
inline constexpr std::uint64_t kChecksumOffset = 50;
inline constexpr std::uint64_t kExtHeaderOffsetOffset = 52;
inline constexpr std::uint64_t kRevisionOffset = 55;
inline constexpr std::uint64_t kBlockMapOffset = 56;
inline constexpr std::uint32_t kErasePolarity = 0x00000800;
// Bits 16..20: log2 of the volume's own alignment, which must cover every
// file's; with WEAK_ALIGNMENT set it is not kept.
inline constexpr std::uint32_t kVolumeAlignmentMask = 0x001F0000;
inline constexpr unsigned kVolumeAlignmentShift = 16;
inline constexpr std::uint32_t kWeakAlignment = 0x80000000;
inline constexpr std::uint64_t kExtHeaderMinSize = 20; // FvName and ExtHeaderSize

inline constexpr EFI_GUID kFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// FFS file header: 24 bytes, 32 for a large file.
inline constexpr std::uint64_t kFileHeaderSize = 24;
inline constexpr std::uint64_t kLargeFileHeaderSize = 32;
inline constexpr std::uint64_t kFileHeaderChecksumOffset = 16;
inline constexpr std::uint64_t kFileChecksumOffset = 17;
inline constexpr std::uint64_t kFileTypeOffset = 18;
inline constexpr std::uint64_t kFileAttributesOffset = 19;
inline constexpr std::uint64_t kFileSizeOffset = 20;
inline constexpr std::uint64_t kFileStateOffset = 23;
inline constexpr std::uint64_t kFileExtendedSizeOffset = 24;
inline constexpr std::uint64_t kFileAlignment = 8;
inline constexpr std::uint32_t kMaxSmallFileSize = 0xFFFFFF;

inline constexpr std::uint8_t kAttribLargeFile = 0x01;
inline constexpr std::uint8_t kAttribDataAlignment2 = 0x02;
inline constexpr std::uint8_t kAttribFixed = 0x04;
inline constexpr std::uint8_t kAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kAttribChecksum = 0x40;
inline constexpr std::uint8_t kFileChecksumUnused = 0xAA;

// The data alignment that attribute bits 3..5 ask for; with
// DATA_ALIGNMENT2 set, the same bits count from 128 KiB up.
constexpr std::uint32_t FileAlignment(std::uint8_t attributes) {
  constexpr std::uint32_t kAlignments[] = {1,        16,       128,       512,
                                           1u << 10, 4u << 10, 32u << 10, 64u << 10};
  const unsigned field = (attributes & kAttribDataAlignment) >> 3;
  return (attributes & kAttribDataAlignment2) ? (128u << 10) << field : kAlignments[field];
}

// State bits as written with erase polarity 0; a polarity-1 volume stores
// them inverted.
inline constexpr std::uint8_t kStateHeaderConstruction = 0x01;
inline constexpr std::uint8_t kStateHeaderValid = 0x02;
inline constexpr std::uint8_t kStateDataValid = 0x04;
inline constexpr std::uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kStateDeleted = 0x10;
inline constexpr std::uint8_t kStateHeaderInvalid = 0x20;
inline constexpr std::uint8_t kStateValidFile =
    kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFileTypeSecurityCore = 0x03;
inline constexpr std::uint8_t kFileTypePeiCore = 0x04;
inline constexpr std::uint8_t kFileTypeDxeCore = 0x05;
inline constexpr std::uint8_t kFileTypePeim = 0x06;
inline constexpr std::uint8_t kFileTypeDriver = 0x07;
inline constexpr std::uint8_t kFileTypeCombinedPeimDriver = 0x08;
inline constexpr std::uint8_t kFileTypeVolumeImage = 0x0B;
inline constexpr std::uint8_t kFileTypeMmStandaloneCore = 0x0F;
inline constexpr std::uint8_t kFileTypePad = 0xF0;

// Sections: a 4-byte header, 8 bytes when Size is 0xFFFFFF and a 32-bit
// size follows.
inline constexpr std::uint64_t kSectionHeaderSize = 4;
inline constexpr std::uint64_t kLargeSectionHeaderSize = 8;
inline constexpr std::uint32_t kSectionSizeInExtension = 0xFFFFFF;
inline constexpr std::uint64_t kSectionAlignment = 4;

inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionPe32 = 0x10;
inline constexpr std::uint8_t kSectionPic = 0x11;
inline constexpr std::uint8_t kSectionTe = 0x12;
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;
inline constexpr std::uint8_t kSectionVersion = 0x14;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionVolumeImage = 0x17;
inline constexpr std::uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr std::uint8_t kSectionRaw = 0x19;
inline constexpr std::uint8_t kSectionPeiDepex = 0x1B;
inline constexpr std::uint8_t kSectionMmDepex = 0x1C;

// GUID-defined section: SectionDefinitionGuid, DataOffset, Attributes.
inline constexpr std::uint64_t kGuidedHeaderFields = 20;
inline constexpr std::uint16_t kGuidedProcessingRequired = 0x0001;
inline constexpr EFI_GUID kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// LZMA "alone" stream: 5 property bytes, then the decoded size (all ones
// for "unknown", which the firmware's decompressor does not accept).
inline constexpr std::uint64_t kLzmaHeaderSize = 13;
inline constexpr std::uint64_t kLzmaSizeOffset = 5;

// Dependency expression opcodes.
inline constexpr std::uint8_t kDepexBefore = 0x00;
inline constexpr std::uint8_t kDepexAfter = 0x01;
inline constexpr std::uint8_t kDepexPush = 0x02;
inline constexpr std::uint8_t kDepexAnd = 0x03;
inline constexpr std::uint8_t kDepexOr = 0x04;
inline constexpr std::uint8_t kDepexNot = 0x05;
inline constexpr std::uint8_t kDepexTrue = 0x06;
inline constexpr std::uint8_t kDepexFalse = 0x07;
inline constexpr std::uint8_t kDepexEnd = 0x08;
inline constexpr std::uint8_t kDepexSor = 0x09;

} // namespace fv::format
