// Another program run to its end with what it prints kept: the interleaved
// comparison runs each build's bench this way. The child reads nothing and
// dies with its parent.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ChildOutcome {
  bool started = false;
  std::string error;    // not started: why
  int exit_status = -1; // -1: ended by a signal
  std::string out, err;
};

ChildOutcome RunChild(const std::vector<std::string> &argv);

} // namespace bench
