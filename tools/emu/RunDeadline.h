// Ends a vCPU run that outlasts its time. A POSIX timer signals the thread
// that runs the vCPU, which makes KVM_RUN return EINTR; the handler also sets
// the run area's immediate_exit, so a signal that lands between two KVM_RUN
// calls still ends the next one at once.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include <sys/types.h>

struct kvm_run;

namespace emu {

class RunDeadline {
public:
  RunDeadline() = default;
  RunDeadline(const RunDeadline &) = delete;
  RunDeadline &operator=(const RunDeadline &) = delete;
  ~RunDeadline();

  // False, with `error` set, when no timer can be made for this thread.
  bool Arm(kvm_run &run, std::chrono::nanoseconds after, std::string &error);
  void Disarm();
  bool Passed() const { return std::chrono::steady_clock::now() >= deadline_; }

private:
  bool MakeTimerForThisThread(std::string &error);

  bool have_timer_ = false;
  timer_t timer_{};
  pid_t thread_ = 0; // the thread the timer signals
  std::chrono::steady_clock::time_point deadline_{};
};

} // namespace emu
