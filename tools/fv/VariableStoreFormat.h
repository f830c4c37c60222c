// Layout of a variable store as the variable services read it from flash:
// the store header, then variable records one after another, each header
// on a 4-byte boundary, its name (UTF-16 with its NUL) and data right
// behind it. The one description of these bytes: the reader (inspect) and
// the writer (the OVMF target's real store) both use it.
#pragma once

#include <cstdint>

#include "PiPei.h"

namespace fv::varstore {

// A volume of this file system holds the store right after its header.
inline constexpr EFI_GUID kNvDataVolumeGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

// Store signatures: plain records, or authenticated ones.
inline constexpr EFI_GUID kVariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
inline constexpr EFI_GUID kAuthenticatedStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};

// Store header: Signature, Size (header included), Format, State, two
// reserved fields.
inline constexpr std::uint64_t kStoreHeaderSize = 28;
inline constexpr std::uint64_t kStoreSizeOffset = 16;
inline constexpr std::uint64_t kStoreFormatOffset = 20;
inline constexpr std::uint64_t kStoreStateOffset = 21;
inline constexpr std::uint8_t kStoreFormatted = 0x5A;
inline constexpr std::uint8_t kStoreHealthy = 0xFE;

inline constexpr std::uint64_t kRecordAlignment = 4;
inline constexpr std::uint16_t kStartId = 0x55AA;

// Fields both record kinds begin with.
inline constexpr std::uint64_t kStartIdOffset = 0;
inline constexpr std::uint64_t kStateOffset = 2;
inline constexpr std::uint64_t kAttributesOffset = 4;

// A plain record: StartId, State, Reserved, Attributes, NameSize,
// DataSize, VendorGuid.
struct RecordLayout {
  std::uint64_t header_size;
  std::uint64_t name_size_offset;
  std::uint64_t data_size_offset;
  std::uint64_t guid_offset;
};
inline constexpr RecordLayout kPlainRecord = {32, 8, 12, 16};
// An authenticated record: StartId, State, Reserved, Attributes,
// MonotonicCount (8), TimeStamp (EFI_TIME, 16), PubKeyIndex, NameSize,
// DataSize, VendorGuid.
inline constexpr RecordLayout kAuthenticatedRecord = {60, 36, 40, 44};
inline constexpr std::uint64_t kMonotonicCountOffset = 8;
inline constexpr std::uint64_t kTimeStampOffset = 16;
inline constexpr std::uint64_t kTimeStampSize = 16;
inline constexpr std::uint64_t kPubKeyIndexOffset = 32;

constexpr const RecordLayout &Layout(bool authenticated) {
  return authenticated ? kAuthenticatedRecord : kPlainRecord;
}

// Record states as flash holds them: each step of a write or a deletion
// clears bits of the erased 0xFF.
inline constexpr std::uint8_t kStateHeaderValidOnly = 0x7F;
inline constexpr std::uint8_t kStateAdded = 0x3F;
inline constexpr std::uint8_t kStateInDeletedTransition = 0xFE; // cleared into the state
inline constexpr std::uint8_t kStateDeleted = 0xFD;             // cleared into the state

// Attributes.
inline constexpr std::uint32_t kNonVolatile = 0x01;
inline constexpr std::uint32_t kBootServiceAccess = 0x02;
inline constexpr std::uint32_t kRuntimeAccess = 0x04;
inline constexpr std::uint32_t kHardwareErrorRecord = 0x08;
inline constexpr std::uint32_t kAuthenticatedWriteAccess = 0x10;
inline constexpr std::uint32_t kTimeBasedAuthenticatedWriteAccess = 0x20;
inline constexpr std::uint32_t kAppendWrite = 0x40;

} // namespace fv::varstore
