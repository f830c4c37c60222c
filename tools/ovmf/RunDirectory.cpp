#include "RunDirectory.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include <fmt/format.h>

namespace ovmf {

namespace {

// The files a run puts in its directory (QemuScenarioRun.cpp names them); the
// handler can list no directory, as nothing that would is async-signal-safe.
constexpr std::array<const char *, 5> kRunFiles = {"unit1.fd", "scenario.bin", "serial.log",
                                                   "debug.log", "qemu.stderr"};

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// One slot per run under way: a run takes a free one (0 -> 1), writes its
// path, then marks it live (2); the handler removes the live ones.
struct Slot {
  std::atomic<int> state{0};
  char path[512];
};
std::array<Slot, 256> slots;

void Join(char *out, std::size_t size, const char *dir, const char *name) {
  std::size_t n = 0;
  for (const char *p = dir; *p && n + 1 < size; ++p)
    out[n++] = *p;
  if (n + 1 < size)
    out[n++] = '/';
  for (const char *p = name; *p && n + 1 < size; ++p)
    out[n++] = *p;
  out[n] = '\0';
}

void RemoveLiveRunsAndDie(int signal) {
  for (Slot &slot : slots) {
    if (slot.state.load() != 2)
      continue;
    char file[sizeof slot.path + 32];
    for (const char *name : kRunFiles) {
      Join(file, sizeof file, slot.path, name);
      unlink(file);
    }
    rmdir(slot.path);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Only over the default action: a signal the process ignores (SIGINT of a
// job started in the background) stays ignored, and a handler someone else
// installed stays theirs.
void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = RemoveLiveRunsAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
      sigaddset(&action.sa_mask, s);
    for (int s : kSignals) {
      struct sigaction previous {};
      if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
          (previous.sa_flags & SA_SIGINFO) == 0)
        sigaction(s, &action, nullptr);
    }
  });
}

int Register(const std::string &path) {
  if (path.size() >= sizeof(Slot::path))
    return -1;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    int free = 0;
    if (!slots[i].state.compare_exchange_strong(free, 1))
      continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state = 2;
    return static_cast<int>(i);
  }
  return -1;
}

} // namespace

RunDirectory::RunDirectory(const std::filesystem::path &scratch, std::string_view kind) {
  InstallOnce();
  std::string pattern = (scratch / fmt::format("secpei-{}-XXXXXX", kind)).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(fmt::format("cannot make a run directory under {}", scratch.string()));
  path_ = pattern;
  slot_ = Register(pattern);
}

RunDirectory::~RunDirectory() {
  if (slot_ >= 0)
    slots[static_cast<std::size_t>(slot_)].state = 0;
  if (!keep_) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

} // namespace ovmf
