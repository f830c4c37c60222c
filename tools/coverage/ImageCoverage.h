// What of the real image ran, in the terms of its source: an lcov tracefile
// of the module's lines (through the debug companion's line tables), and
// beside it the instructions that ran in each function of the image, the
// SHA-256 objects' included, which have no source to show lines of.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace coverage {

// The addresses (as linked) where instructions ran, from any number of runs
// in any number of threads.
class ExecutedAddresses {
public:
  void Add(std::span<const std::uint64_t> addresses) {
    std::lock_guard lock(mutex_);
    addresses_.insert(addresses.begin(), addresses.end());
  }
  std::set<std::uint64_t> Take() {
    std::lock_guard lock(mutex_);
    return std::move(addresses_);
  }

private:
  std::mutex mutex_;
  std::set<std::uint64_t> addresses_;
};

// Writes the tracefile to `lcov_path` and the instructions by function to
// `lcov_path` + ".functions.json"; why not, when it cannot (no debug
// companion beside the image, a file that cannot be written).
std::optional<std::string> WriteImageCoverage(const std::string &image_path,
                                              const std::string &source_root,
                                              const std::set<std::uint64_t> &executed,
                                              const std::string &lcov_path);

} // namespace coverage
