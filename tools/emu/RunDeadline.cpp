#include "RunDeadline.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <linux/kvm.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu {

namespace {

// A real-time signal of its own, so that it queues apart from anything the
// process does with the classic ones.
int DeadlineSignal() {
  return SIGRTMAX - 3;
}

// The run area of the vCPU this thread is running, while a deadline is armed.
thread_local kvm_run *armed_run = nullptr;

void OnDeadline(int) {
  if (kvm_run *run = armed_run)
    run->immediate_exit = 1;
}

bool InstallHandler(std::string &error) {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = OnDeadline;
    sigemptyset(&action.sa_mask);
    // KVM_RUN is never restarted (it returns EINTR whatever the flag says);
    // every other call the signal happens to interrupt is.
    action.sa_flags = SA_RESTART;
    if (sigaction(DeadlineSignal(), &action, nullptr) != 0)
      failure = errno;
  });
  if (failure != 0)
    error = fmt::format("cannot install the run deadline's signal handler: {}", strerror(failure));
  return failure == 0;
}

} // namespace

RunDeadline::~RunDeadline() {
  if (have_timer_)
    timer_delete(timer_);
}

bool RunDeadline::MakeTimerForThisThread(std::string &error) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (have_timer_ && thread_ == self)
    return true;
  if (have_timer_) {
    timer_delete(timer_);
    have_timer_ = false;
  }
  if (!InstallHandler(error))
    return false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = DeadlineSignal();
  event._sigev_un._tid = self;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
    error = fmt::format("cannot create the run deadline's timer: {}", strerror(errno));
    return false;
  }
  have_timer_ = true;
  thread_ = self;
  return true;
}

bool RunDeadline::Arm(kvm_run &run, std::chrono::nanoseconds after, std::string &error) {
  if (!MakeTimerForThisThread(error))
    return false;
  deadline_ = std::chrono::steady_clock::now() + after;
  run.immediate_exit = 0;
  armed_run = &run;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
  itimerspec when{};
  when.it_value.tv_sec = seconds.count();
  when.it_value.tv_nsec = (after - seconds).count();
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
    when.it_value.tv_nsec = 1; // zero would disarm
  if (timer_settime(timer_, 0, &when, nullptr) != 0) {
    armed_run = nullptr;
    error = fmt::format("cannot arm the run deadline's timer: {}", strerror(errno));
    return false;
  }
  return true;
}

void RunDeadline::Disarm() {
  if (have_timer_) {
    const itimerspec never{};
    timer_settime(timer_, 0, &never, nullptr);
  }
  // Forgotten before it is cleared: a signal still on its way must not set
  // the flag again behind us.
  kvm_run *run = armed_run;
  armed_run = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (run != nullptr)
    run->immediate_exit = 0;
}

} // namespace emu
