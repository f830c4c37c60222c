// Findings on disk: named by seed and case, so that the folders of several
// shards merge into one, and never overwriting what is already there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

} // namespace
