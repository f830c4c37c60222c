// A directory of its own for each QEMU run (parallel runs, other
// developers' tests), removed unless the run failed and its logs are
// evidence. A run under way when SIGINT, SIGTERM or SIGHUP ends the process
// (a Ctrl-C in the foreground) has its directory removed on the way out
// too: an interrupted run is no evidence, and each holds a 4.5 MiB flash unit.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovmf {

class RunDirectory {
public:
  // Made under `scratch` as secpei-KIND-XXXXXX; throws std::runtime_error
  // where it cannot be.
  RunDirectory(const std::filesystem::path &scratch, std::string_view kind);
  ~RunDirectory();
  RunDirectory(const RunDirectory &) = delete;
  RunDirectory &operator=(const RunDirectory &) = delete;

  const std::filesystem::path &path() const { return path_; }
  void Keep() { keep_ = true; }

private:
  std::filesystem::path path_;
  bool keep_ = false;
  int slot_ = -1; // where the signal handler finds it, or -1
};

} // namespace ovmf
