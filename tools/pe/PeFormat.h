// The PE32 field offsets and flag values the reader and the checks use.
#pragma once

#include <cstdint>

namespace pe {

inline constexpr std::uint16_t kDosMagic = 0x5A4D; // "MZ"
inline constexpr std::uint64_t kDosHeaderSize = 64;
inline constexpr std::uint64_t kDosLfanewOffset = 0x3C;

inline constexpr std::uint32_t kPeSignature = 0x00004550; // "PE\0\0"
inline constexpr std::uint64_t kFileHeaderSize = 20;

inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kFileRelocsStripped = 0x0001;

inline constexpr std::uint16_t kPe32Magic = 0x010B;
// The PE32 optional header up to and including NumberOfRvaAndSizes.
inline constexpr std::uint64_t kOptionalHeaderFixedSize = 96;
inline constexpr std::uint64_t kImageBaseOffset = 28; // in the optional header
inline constexpr std::uint64_t kDataDirectorySize = 8;
inline constexpr std::uint32_t kMaxDataDirectories = 16;
inline constexpr std::uint32_t kImportDirectory = 1;
inline constexpr std::uint32_t kBaseRelocationDirectory = 5;

// TE header: Signature "VZ", Machine, NumberOfSections (u8), Subsystem
// (u8), StrippedSize, AddressOfEntryPoint, BaseOfCode, ImageBase (u64), and
// two directories (base relocations, debug); the section table follows.
inline constexpr std::uint16_t kTeMagic = 0x5A56; // "VZ"
inline constexpr std::uint64_t kTeHeaderSize = 40;
inline constexpr std::uint64_t kTeImageBaseOffset = 16;
inline constexpr std::uint64_t kTeDirectoriesOffset = 24;
inline constexpr std::uint32_t kDebugDirectory = 6;

inline constexpr std::uint64_t kSectionHeaderSize = 40;
inline constexpr std::uint32_t kScnCntCode = 0x00000020;
inline constexpr std::uint32_t kScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kScnMemWrite = 0x80000000;

inline constexpr std::uint64_t kRelocationBlockHeaderSize = 8;
inline constexpr std::uint32_t kRelocationPageSize = 0x1000;
inline constexpr std::uint16_t kRelBasedAbsolute = 0;
inline constexpr std::uint16_t kRelBasedHighLow = 3;

} // namespace pe
