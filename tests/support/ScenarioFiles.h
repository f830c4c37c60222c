// The scenario files of a folder (the scenario table, the kept findings):
// every NAME.json but the NAME.expected.json beside it, in name order. The
// one lister every test that walks such a folder uses.
#pragma once

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace test {

struct ScenarioFile {
  std::filesystem::path path;
  std::string name; // the file name without .json

  // Where the report the Python oracle expects is kept.
  std::filesystem::path expected() const { return path.parent_path() / (name + ".expected.json"); }
};

// A row shows as its name, not as the bytes of the struct.
inline void PrintTo(const ScenarioFile &file, std::ostream *os) {
  *os << file.name;
}

inline std::vector<ScenarioFile> ScenarioFiles(const std::filesystem::path &dir) {
  std::vector<ScenarioFile> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && entry.path().extension() == ".json" &&
        !name.ends_with(".expected.json")) {
      files.push_back({entry.path(), entry.path().stem().string()});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const ScenarioFile &a, const ScenarioFile &b) { return a.name < b.name; });
  return files;
}

} // namespace test
