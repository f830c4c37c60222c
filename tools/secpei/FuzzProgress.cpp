/*
 * Shows on standard error how far a campaign has got. Run loops on its caller's thread, calling
 * Draw once a period until the stop token fires, then Clear; Final prints the summary line. The
 * counters are held by reference, so the caller's progress object must outlive this one.
 */
#include "FuzzProgress.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

namespace secpei {

double FuzzProgress::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void FuzzProgress::Run(std::stop_token stop) {
  using namespace std::chrono_literals;
  const auto period = terminal_ ? 200ms : 5000ms;
  auto next = std::chrono::steady_clock::now() + period;
  // A standard error that cannot be written makes fmt throw, and nothing
  // may escape this thread: the progress line is then simply not shown.
  try {
    // Short naps keep a stop request from waiting out a period of up to five seconds.
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(50ms);
      if (std::chrono::steady_clock::now() < next)
        continue;
      next += period;
      Draw();
    }
    Clear();
  } catch (const std::exception &) {
    while (!stop.stop_requested())
      std::this_thread::sleep_for(50ms);
  }
}

void FuzzProgress::Draw() {
  const std::uint64_t done = progress_.done, findings = progress_.findings;
  // The floor keeps a draw at zero elapsed time from dividing by zero.
  const double rate = done / std::max(Seconds(), 1e-9);
  if (!terminal_) {
    fmt::print(stderr, "fuzz: {}/{} cases, {:.0f}/s, {} findings\n", done, total_, rate, findings);
    return;
  }
  constexpr int kWidth = 30;
  // A campaign of zero cases counts as complete. With 50 of 200 done, part is 0.25 and 7.5 cells
  // truncate to 7 '#' and 23 dots.
  const double part = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  const int filled = static_cast<int>(part * kWidth);
  fmt::print(stderr, "\r[{:#<{}}{:.<{}}] {:3.0f}% {}/{}  {:.0f} cases/s  {} findings ", "", filled,
             "", kWidth - filled, part * 100, done, total_, rate, findings);
  std::fflush(stderr);
}

void FuzzProgress::Clear() {
  if (terminal_)
    fmt::print(stderr, "\r\033[K");
}

void FuzzProgress::Final(const std::string &target, std::uint64_t seed, const std::string &shard) {
  const double seconds = Seconds();
  const std::uint64_t done = progress_.done;
  fmt::print(stderr, "fuzz: {} cases on {} in {:.2f} s ({:.0f}/s), seed {}{}, {} findings\n", done,
             target, seconds, done / std::max(seconds, 1e-9), seed, shard,
             progress_.findings.load());
}

} // namespace secpei
