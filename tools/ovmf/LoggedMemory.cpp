/*
 * Answers reads of guest memory out of logged blocks, byte by byte, so one read may span several
 * blocks.
 */
#include "LoggedMemory.h"

namespace ovmf {

void LoggedMemory::Add(pei::Address address, std::vector<std::uint8_t> bytes) {
  if (!bytes.empty())
    blocks_.emplace_back(address, std::move(bytes));
}

bool LoggedMemory::Read(pei::Address address, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const pei::Address at = address + i;
    bool found = false;
    for (auto block = blocks_.rbegin(); block != blocks_.rend() && !found; ++block) {
      // A 4-byte block at 0x1000 answers 0x1003 but not 0x1004.
      if (at >= block->first && at - block->first < block->second.size()) {
        out[i] = block->second[at - block->first];
        found = true;
      }
    }
    if (!found)
      return false;
  }
  return true;
}

} // namespace ovmf
