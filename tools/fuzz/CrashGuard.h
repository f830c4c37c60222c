// Best effort for a case that brings the process down (a fault in the host
// build runs in-process): the signal handler hands the case in flight on
// this thread to the saver, so that the finding is kept, then exits 1.
// Inactive until Install is called; tests that run campaigns leave it off.
#pragma once

#include <cstdint>
#include <vector>

#include "Scenario.h"

namespace fuzz {

class CrashGuard {
public:
  using Saver = void (*)(const pei::Scenario &scenario, std::uint64_t index, const char *what);

  // Handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT from now on.
  static void Install(Saver saver);

  // An alternate signal stack for the calling thread, so that a stack
  // overflow still reaches the handler.
  class Thread {
  public:
    Thread();
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

  private:
    std::vector<char> stack_;
  };

  // Marks the case this thread is running.
  class Watch {
  public:
    Watch(const pei::Scenario &scenario, std::uint64_t index);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
  };
};

} // namespace fuzz
