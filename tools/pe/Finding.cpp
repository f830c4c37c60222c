/*
 * Keeps a capped number of findings per check, counts the rest, and sums them up when taken.
 */
#include "Finding.h"

#include <fmt/format.h>

namespace pe {

void FindingList::Add(CheckName check, std::string message) {
  std::size_t &count = counts_[check];
  if (++count <= kPerCheck)
    findings_.push_back({check, std::move(message)});
}

Findings FindingList::Take() {
  for (const auto &[check, count] : counts_) {
    // After 13 adds, ten are kept and this reports 3 more.
    if (count > kPerCheck)
      findings_.push_back({check, fmt::format("{} more findings of this kind", count - kPerCheck)});
  }
  counts_.clear();
  return std::move(findings_);
}

} // namespace pe
