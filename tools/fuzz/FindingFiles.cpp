#include "FindingFiles.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace fuzz {

namespace {

std::optional<std::string> ReadAll(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates `path` only if nothing is there ("x": O_EXCL), so two writers
// can never both claim one name.
enum class Claim { Written, Taken, Failed };
Claim WriteNew(const std::filesystem::path &path, const std::string &text) {
  std::FILE *file = std::fopen(path.c_str(), "wbx");
  if (!file)
    return errno == EEXIST ? Claim::Taken : Claim::Failed;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok ? Claim::Written : Claim::Failed;
}

} // namespace

bool SaveFinding(const std::filesystem::path &dir, std::uint64_t seed, std::uint64_t index,
                 const std::string &scenario_json, const std::string &reason, std::string &path) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  const std::string why = reason + "\n";
  for (unsigned copy = 1; copy <= 1000; ++copy) {
    const std::string stem = copy == 1 ? fmt::format("seed{}-case{}", seed, index)
                                       : fmt::format("seed{}-case{}-{}", seed, index, copy);
    const std::filesystem::path json = dir / (stem + ".json"), txt = dir / (stem + ".txt");
    path = json.string();
    switch (WriteNew(json, scenario_json)) {
    case Claim::Failed:
      return false;
    case Claim::Written: {
      // The name is ours now; a reason file left without its scenario is
      // replaced.
      std::ofstream out(txt, std::ios::binary);
      out << why;
      out.close();
      return !out.fail();
    }
    case Claim::Taken:
      if (ReadAll(json) == scenario_json && ReadAll(txt) == why)
        return true; // found again: already saved
      break;
    }
  }
  return false;
}

} // namespace fuzz
