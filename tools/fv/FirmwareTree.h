// What the reader found in a firmware image: volumes, their files and the
// files' sections, nested through GUID-defined (LZMA) and volume-image
// sections. Offsets are from the start of the bytes that hold the item: the
// input for the outer volumes, a decoded buffer for what an LZMA section
// held. Spans point into the input (the caller keeps it alive) and into the
// decoded buffers, which the tree owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Finding.h"
#include "PiPei.h"
#include "VariableStoreReader.h"

namespace fv {

using pe::Finding;
using pe::Findings;

struct DepexOp {
  std::uint8_t opcode = 0;
  std::optional<EFI_GUID> guid; // PUSH, BEFORE, AFTER
};

struct Volume;

struct Section {
  std::uint64_t offset = 0; // of the header
  std::uint32_t size = 0;   // header included
  std::uint32_t header_size = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> data; // after the header

  // GUID-defined: the definition, where its data starts (from the section
  // header) and its attributes; what an LZMA or pass-through section holds.
  std::optional<EFI_GUID> definition;
  std::uint16_t guided_data_offset = 0;
  std::uint16_t guided_attributes = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> decoded; // LZMA only
  std::vector<Section> sections;

  std::vector<Volume> volumes; // a volume-image section's volume
  std::string text;            // USER_INTERFACE name, VERSION string
  std::uint16_t build_number = 0;
  std::vector<DepexOp> depex; // PEI_DEPEX, DXE_DEPEX and MM_DEPEX
};

struct File {
  std::uint64_t offset = 0; // of the header, from the volume's start
  std::uint64_t size = 0;   // header included
  std::uint32_t header_size = 0;
  EFI_GUID name{};
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;
  std::uint8_t state = 0; // as stored
  std::uint32_t alignment = 1;
  bool deleted = false;
  std::span<const std::uint8_t> bytes; // the whole file
  std::vector<Section> sections;       // types that hold sections

  std::span<const std::uint8_t> data() const { return bytes.subspan(header_size); }
  std::optional<std::string> UiName() const; // of the first USER_INTERFACE section, if any
};

struct Volume {
  std::uint64_t offset = 0; // from the start of the bytes that hold it
  std::uint64_t length = 0; // FvLength
  EFI_GUID file_system{};
  std::optional<EFI_GUID> name; // from the extended header
  std::uint32_t attributes = 0;
  std::uint16_t header_length = 0;
  bool erase_polarity = true;
  bool ffs = false;                    // a file system the reader walks
  std::span<const std::uint8_t> bytes; // FvLength bytes
  std::uint64_t files_offset = 0;      // where the first file may start
  std::uint64_t free_offset = 0;       // erased from here to the end
  std::vector<File> files;
  std::optional<VariableStore> variable_store; // a non-volatile data volume's

  std::uint8_t Erased() const { return erase_polarity ? 0xFF : 0x00; }
  const File *FindFile(const EFI_GUID &name) const; // the first one not deleted
};

// Every volume, depth first: each before the volumes nested in its files'
// sections (volume-image sections, LZMA and other GUID-defined ones).
void ForEachVolume(const std::vector<Volume> &volumes,
                   const std::function<void(const Volume &)> &visit);

// The first volume, nested ones included, with that extended-header name.
const Volume *FindVolume(const std::vector<Volume> &volumes, const EFI_GUID &name);

struct FirmwareImage {
  std::vector<Volume> volumes;
  Findings findings;
  bool ok() const { return findings.empty(); }
};

struct FfsFileRead {
  std::optional<File> file; // absent when the header could not be read
  Findings findings;
  bool ok() const { return file && findings.empty(); }
};

} // namespace fv
