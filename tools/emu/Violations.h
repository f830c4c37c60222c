// Breaches seen during one dispatch, in order, each told once.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace emu {

class Violations {
public:
  void Add(std::string message) {
    if (seen_.insert(message).second)
      list_.push_back(std::move(message));
  }
  void Clear() {
    list_.clear();
    seen_.clear();
  }
  const std::vector<std::string> &list() const { return list_; }

private:
  std::vector<std::string> list_;
  std::set<std::string> seen_;
};

} // namespace emu
