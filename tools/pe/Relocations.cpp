/*
 * Fetches the directory's bytes through the image map, then checks one block header at a time
 * before decoding the 2-byte entries behind it. Each block's size leads to the next block. When a
 * check fails, the blocks decoded so far stay in the table beside the finding, so a caller that
 * needs the whole table must look at the findings first.
 */
#include "Relocations.h"

#include <fmt/format.h>

#include "PeFormat.h"

namespace pe {

RelocationTable ReadRelocations(const DataDirectory &directory, const ImageMap &map) {
  RelocationTable table;
  auto bytes = map.Bytes(directory.rva, directory.size);
  if (!bytes) {
    table.findings.push_back(
        {"relocation-directory",
         fmt::format("relocation directory at RVA 0x{:X}, 0x{:X} bytes, is not inside the "
                     "file-backed part of one section",
                     directory.rva, directory.size)});
    return table;
  }
  const ByteView view(*bytes);
  std::uint64_t at = 0;
  while (at < view.size()) {
    auto page = view.U32(at);
    auto block_size = view.U32(at + 4);
    if (!page || !block_size) {
      table.findings.push_back(
          {"relocation-block",
           fmt::format("relocation block header at directory offset 0x{:X} is cut off by the end "
                       "of the directory",
                       at)});
      return table;
    }
    // The minimum size guarantees that the walk advances, and the even size and the bounds check
    // guarantee that each U16 read below succeeds.
    if (*block_size < pe::kRelocationBlockHeaderSize || *block_size % 2 != 0 ||
        !view.Contains(at, *block_size)) {
      table.findings.push_back(
          {"relocation-block",
           fmt::format("relocation block at directory offset 0x{:X} declares size 0x{:X}: not an "
                       "even size from 8 to the 0x{:X} bytes left in the directory",
                       at, *block_size, view.size() - at)});
      return table;
    }
    if (*page % pe::kRelocationPageSize != 0) {
      table.findings.push_back(
          {"relocation-block",
           fmt::format("relocation block at directory offset 0x{:X} names page RVA 0x{:X}, which "
                       "is not 4 KiB aligned",
                       at, *page)});
      return table;
    }
    ++table.blocks;
    // A block of size 12 holds (12 - 8) / 2 = 2 entries; one of size 8 holds none.
    for (std::uint64_t e = at + pe::kRelocationBlockHeaderSize; e < at + *block_size; e += 2) {
      const std::uint16_t raw = *view.U16(e);
      // The top 4 bits are the type and the low 12 the offset in the page: 0x3A10 on page 0x2000
      // gives type 3 at RVA 0x2A10.
      table.entries.push_back({*page + (raw & 0x0FFFu), static_cast<std::uint16_t>(raw >> 12)});
    }
    at += *block_size;
  }
  return table;
}

} // namespace pe
