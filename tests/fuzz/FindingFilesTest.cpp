// Findings on disk: named by seed and case, so that the folders of several
// shards merge into one, and never overwriting what is already there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "FindingFiles.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FindingFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "secpei-findings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Saves into the folder (a subfolder not made yet) and returns the .json path.
  std::string Save(std::uint64_t seed, std::uint64_t index, const std::string &json,
                   const std::string &reason) {
    std::string path;
    EXPECT_TRUE(fuzz::SaveFinding(dir_ / "findings", seed, index, json, reason, path)) << path;
    return path;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_ / "findings"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(FindingFiles, ShardsOfOneCampaignWriteSideBySide) {
  // Cases 4 and 5, as shards 1/2 and 2/2 of seed 9 would save them.
  const fs::path a = Save(9, 4, "{\"flag_word\": 4}\n", "host: status differs");
  const fs::path b = Save(9, 5, "{\"flag_word\": 5}\n", "host: token 12 missing");
  EXPECT_EQ(a, dir_ / "findings" / "seed9-case4.json");
  EXPECT_EQ(Files(), (std::vector<std::string>{"seed9-case4.json", "seed9-case4.txt",
                                               "seed9-case5.json", "seed9-case5.txt"}));
  EXPECT_EQ(Read(b), "{\"flag_word\": 5}\n");
  EXPECT_EQ(Read(fs::path(b).replace_extension(".txt")), "host: token 12 missing\n");
}

TEST_F(FindingFiles, WhatIsThereIsNeverOverwritten) {
  const std::string first = Save(3, 7, "{\"pool_bytes\": 1}\n", "emulated: violation");
  // Found again, the same: kept as it is, no second copy.
  EXPECT_EQ(Save(3, 7, "{\"pool_bytes\": 1}\n", "emulated: violation"), first);
  // The same name, another scenario or another reason (another campaign of
  // that seed): the next free name, the first untouched.
  const std::string other = Save(3, 7, "{\"pool_bytes\": 2}\n", "emulated: violation");
  const std::string again = Save(3, 7, "{\"pool_bytes\": 1}\n", "kvm: violation");
  EXPECT_EQ(fs::path(other).filename(), "seed3-case7-2.json");
  EXPECT_EQ(fs::path(again).filename(), "seed3-case7-3.json");
  EXPECT_EQ(Read(first), "{\"pool_bytes\": 1}\n");
  EXPECT_EQ(Read(fs::path(first).replace_extension(".txt")), "emulated: violation\n");
  EXPECT_EQ(Read(other), "{\"pool_bytes\": 2}\n");
  EXPECT_EQ(Read(fs::path(again).replace_extension(".txt")), "kvm: violation\n");
  EXPECT_EQ(Files().size(), 6u);
}

TEST_F(FindingFiles, AFolderThatCannotBeWrittenIsReported) {
  std::ofstream(dir_ / "findings") << "a file where the folder should be";
  std::string path;
  EXPECT_FALSE(fuzz::SaveFinding(dir_ / "findings", 1, 2, "{}\n", "why", path));
}

// Two campaigns of one seed saving into one folder at once kept the same
// finding twice (a second saver read the first one's files half-written
// and took "-2"). Processes that save the same findings at the same time
// keep each exactly once, whole.
TEST_F(FindingFiles, SaversInSeveralProcessesKeepEachFindingOnce) {
  constexpr int kProcesses = 8;
  // Large enough that a write takes a while; all start at once.
  const std::string scenario = std::string(1 << 20, 'j') + "\n";
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      char go;
      (void)!read(start[0], &go, 1);
      bool ok = true;
      for (int round = 0; round < 4; ++round) {
        std::string path;
        ok &= fuzz::SaveFinding(dir_ / "findings", 4, round % 2, scenario, "emulated: a reason",
                                path);
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"seed4-case0.json", "seed4-case0.txt",
                                               "seed4-case1.json", "seed4-case1.txt"}));
  EXPECT_EQ(Read(dir_ / "findings" / "seed4-case1.json"), scenario);
  EXPECT_EQ(Read(dir_ / "findings" / "seed4-case1.txt"), "emulated: a reason\n");
}

// What a saver killed mid-save (kill -9) leaves: a file written aside and a
// reason without its scenario. The next save clears the one and replaces
// the other; a scenario whose reason is missing gets it back.
TEST_F(FindingFiles, WhatAKilledSaverLeftIsClearedByTheNextSave) {
  const fs::path folder = dir_ / "findings";
  fs::create_directories(folder);
  std::ofstream(folder / ".tmp-seed1-case1.json-999-0") << "{\"flag_";
  std::ofstream(folder / "seed1-case2.txt") << "a reason from a save cut short\n";
  std::ofstream(folder / "seed1-case3.json") << "{}\n";
  Save(1, 2, "{\"flag_word\": 2}\n", "host: token 5 differs");
  Save(1, 3, "{}\n", "host: status differs");
  EXPECT_EQ(Files(), (std::vector<std::string>{"seed1-case2.json", "seed1-case2.txt",
                                               "seed1-case3.json", "seed1-case3.txt"}));
  EXPECT_EQ(Read(folder / "seed1-case2.txt"), "host: token 5 differs\n");
  EXPECT_EQ(Read(folder / "seed1-case3.txt"), "host: status differs\n");
}

// On a full disk the campaign printed "could not save" 8,149 times and left
// as many empty files: a save that cannot write says why and leaves nothing.
TEST_F(FindingFiles, ASaveThatCannotWriteLeavesNothing) {
  const fs::path folder = dir_ / "findings";
  fs::create_directories(folder);
  for (std::size_t limit : {0u, 10u, 4000u}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes past the limit fail with EFBIG, as a full disk fails them
      // with ENOSPC.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{limit, limit};
      setrlimit(RLIMIT_FSIZE, &small);
      std::string path, error;
      const bool saved =
          fuzz::SaveFinding(folder, 1, 2, std::string(5000, 'j'), "why", path, error);
      _exit(!saved && error.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "limit " << limit;
    EXPECT_EQ(Files(), std::vector<std::string>{}) << "limit " << limit;
  }
}

} // namespace
