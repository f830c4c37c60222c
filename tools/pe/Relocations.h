// The base relocation table, walked block by block. Only what is
// well-formed is returned; a malformed block ends the walk with a finding,
// since its successors cannot be located.
#pragma once

#include <cstdint>
#include <vector>

#include "Finding.h"
#include "ImageMap.h"
#include "PeHeaders.h"

namespace pe {

struct RelocationEntry {
  std::uint32_t rva = 0;
  std::uint16_t type = 0;
};

struct RelocationTable {
  std::uint32_t blocks = 0;
  std::vector<RelocationEntry> entries; // every entry, ABSOLUTE padding included
  Findings findings;
};

// Precondition: the directory has a non-zero size.
RelocationTable ReadRelocations(const DataDirectory &directory, const ImageMap &map);

} // namespace pe
