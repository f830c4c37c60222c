/*
 * Links three pieces of state: one saver for the process, and a case pointer with its index for
 * each thread. A fault is handled on the thread that raised it, so the handler reads that thread's
 * own case. Install sets the handlers, a Thread object gives its thread a signal stack, and a
 * Watch brackets each case.
 */
#include "CrashGuard.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace fuzz {

namespace {

std::atomic<CrashGuard::Saver> saver{nullptr};
thread_local const pei::Scenario *in_flight = nullptr;
thread_local std::uint64_t in_flight_index = 0;

const char *SignalName(int signal) {
  switch (signal) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGABRT:
    return "SIGABRT";
  }
  return "signal";
}

void OnFatalSignal(int signal) {
  // Saving allocates, which a handler should not; if the heap is what
  // broke, the alarm ends the process instead of leaving it hung.
  alarm(10);
  const CrashGuard::Saver save = saver.load();
  if (save != nullptr && in_flight != nullptr)
    save(*in_flight, in_flight_index, SignalName(signal));
  _exit(1);
}

} // namespace

void CrashGuard::Install(Saver save) {
  saver = save;
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  // SA_RESETHAND restores the default action on entry, so the same signal raised while saving
  // doesn't run this handler again.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    sigaction(signal, &action, nullptr);
}

CrashGuard::Thread::Thread() : stack_(static_cast<std::size_t>(SIGSTKSZ) * 4) {
  stack_t alt{};
  alt.ss_sp = stack_.data();
  alt.ss_size = stack_.size();
  sigaltstack(&alt, nullptr);
}

CrashGuard::Thread::~Thread() {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

CrashGuard::Watch::Watch(const pei::Scenario &scenario, std::uint64_t index) {
  // The index goes first: a non-null pointer tells the handler that both are set.
  in_flight_index = index;
  in_flight = &scenario;
}

CrashGuard::Watch::~Watch() {
  in_flight = nullptr;
}

} // namespace fuzz
