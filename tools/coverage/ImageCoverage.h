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
#include <utility>

namespace coverage {

// What ran, as linked: the addresses of instructions, and the pairs of
// instructions that ran one right after the other (from, to).
struct Executed {
  std::set<std::uint64_t> addresses;
  std::set<std::pair<std::uint64_t, std::uint64_t>> steps;
};

// What ran in any number of runs in any number of threads.
class ExecutedAddresses {
public:
  void Add(std::span<const std::uint64_t> addresses,
           std::span<const std::pair<std::uint64_t, std::uint64_t>> steps) {
    std::lock_guard lock(mutex_);
    executed_.addresses.insert(addresses.begin(), addresses.end());
    executed_.steps.insert(steps.begin(), steps.end());
  }
  Executed Take() {
    std::lock_guard lock(mutex_);
    return std::move(executed_);
  }

private:
  std::mutex mutex_;
  Executed executed_;
};

// Writes the tracefile to `lcov_path` and the instructions by function to
// `lcov_path` + ".functions.json"; why not, when it cannot (no debug
// companion beside the image, a file that cannot be written).
std::optional<std::string> WriteImageCoverage(const std::string &image_path,
                                              const std::string &source_root,
                                              const Executed &executed,
                                              const std::string &lcov_path);

} // namespace coverage
