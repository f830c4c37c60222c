// One defect found in an image: a stable check name that scripts and tests
// match on, and a sentence for people.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace pe {

struct Finding {
  std::string check;
  std::string message;
};

using Findings = std::vector<Finding>;

// Collects findings, keeping the first few of each check: a hostile table
// can hold millions of bad entries, and past this many findings of one
// kind, one line says how many more there were.
class FindingList {
public:
  static constexpr std::size_t kPerCheck = 10;

  void Add(const std::string &check, std::string message);
  bool empty() const { return counts_.empty(); }
  Findings Take();

private:
  Findings findings_;
  std::map<std::string, std::size_t> counts_;
};

} // namespace pe
