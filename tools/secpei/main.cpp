// secpei: runs the real SecurityConfigPei image in an emulated PEI
// environment, inspects images, fuzzes and benchmarks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "Commands.h"
#include "TargetRegistry.h"

namespace {

// A descriptor 0, 1 or 2 closed when secpei starts would be handed to the
// first file it opens, and a report printed into a scenario or a finding.
// Standard input and the error stream read and write /dev/null instead;
// standard output is the result, and without it nothing can be delivered.
bool StandardStreamsUsable() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1)
      continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
    if (fd == STDOUT_FILENO) {
      std::fputs("secpei: standard output is closed; the output could not be written\n", stderr);
      return false;
    }
  }
  return true;
}

// Every command's output ends here: what the stream still buffers is
// written out now, and a write that failed on the way (a full disk, a
// closed pipe's descriptor) is exit 2, whatever the command found.
int FinishOutput(int code) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_errno = errno;
  if (flushed && !std::ferror(stdout))
    return code;
  std::fprintf(stderr, "secpei: the output could not be written: %s\n",
               !flushed && flush_errno != 0 ? std::strerror(flush_errno) : "a write failed");
  return secpei::kExitUsage;
}

} // namespace

int main(int argc, char **argv) {
  if (!StandardStreamsUsable())
    return secpei::kExitUsage;
  int code = secpei::kExitUsage;
  try {
    code = secpei::RunCommandLine(argc, argv, secpei::BuiltInTargets());
  } catch (const std::exception &e) {
    // fmt reports a failed write of a long output by throwing; anything else
    // thrown this far is still a message, not an abort. The message goes out
    // with stdio, which throws nothing even where standard error cannot be
    // written (where fmt throws too).
    if (secpei::OutputFailed())
      std::fprintf(stderr, "secpei: the output could not be written: %s\n", e.what());
    else
      std::fprintf(stderr, "secpei: %s\n", e.what());
    return secpei::kExitUsage;
  }
  return FinishOutput(code);
}
