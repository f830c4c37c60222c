// A case that kills the process must still leave its scenario behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "CrashGuard.h"

namespace {

// Installs a saver, puts one case under watch and raises a fatal signal in a child process; the
// line printed here on stderr is how the parent knows the saver got the right case.
void PrintSaved(const pei::Scenario &scenario, std::uint64_t index, const char *what) {
  std::fprintf(stderr, "saved case %llu (flag word %u) after %s\n",
               static_cast<unsigned long long>(index), scenario.flag_word, what);
}

TEST(CrashGuardDeathTest, HandsTheCaseInFlightToTheSaverAndExitsOne) {
  // Re-executes the test binary for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fuzz::CrashGuard::Install(PrintSaved);
        fuzz::CrashGuard::Thread stack;
        pei::Scenario s;
        s.flag_word = 0x21C;
        fuzz::CrashGuard::Watch watch(s, 17);
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "saved case 17 \\(flag word 540\\) after SIGSEGV");
}

} // namespace
