// secpei bench --compare OTHER: this build's figures beside another's. OTHER
// is either the figures another build's `bench --json` printed, or that
// build's secpei binary: then both builds' benches run in turn, in rounds
// whose order alternates (other, this; this, other; ...), so that a stretch
// of load on the machine falls on both, and each build's slices of every
// round make its figures.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "Bench.h"
#include "ChildProcess.h"

namespace secpei {

namespace {

using bench::Json;
namespace fs = std::filesystem;

std::optional<std::string> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An ELF file, or an executable that does not start as a JSON object does
// (a script).
bool LooksLikeProgram(const std::string &path, const std::string &bytes) {
  constexpr char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  if (bytes.rfind(std::string_view(kElfMagic, sizeof kElfMagic), 0) == 0)
    return true;
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  return first != std::string::npos && bytes[first] != '{' && access(path.c_str(), X_OK) == 0;
}

// The last line a failing program printed: where it says why.
std::string LastLine(const std::string &text) {
  const std::size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos)
    return "";
  const std::size_t newline = text.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(begin, end + 1 - begin);
}

// One round of one build: its bench, every slice kept.
std::optional<bench::Measured> Round(const std::string &secpei, double min_time,
                                     std::string &error) {
  const bench::ChildOutcome run = bench::RunChild(
      {secpei, "bench", "--json", "--slices", "--min-time", fmt::format("{}", min_time)});
  if (!run.started || !run.error.empty()) {
    error = run.error;
    return std::nullopt;
  }
  if (run.exit_status != 0) {
    const std::string why = LastLine(run.err);
    error = fmt::format("its bench ended with exit status {}{}{}", run.exit_status,
                        why.empty() ? "" : ": ", why);
    return std::nullopt;
  }
  const Json figures = Json::parse(run.out, nullptr, false);
  if (figures.is_discarded()) {
    error = "its bench printed no JSON object";
    return std::nullopt;
  }
  std::string why;
  std::optional<bench::Measured> measured = bench::MeasuredFromJson(figures, why);
  if (!measured)
    error = "its bench's slices: " + why;
  return measured;
}

// Both builds' slices, interleaved; nothing, with `error` set, when a round
// fails.
std::optional<std::array<bench::Measured, 2>>
Interleaved(const std::string &other, const BenchArgs &args, std::string &error) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = "cannot find this build's own binary: " + ec.message();
    return std::nullopt;
  }
  const std::string builds[2] = {self.string(), other};
  std::array<bench::Measured, 2> measured;
  const bool show_progress = isatty(2) != 0;
  for (unsigned round = 0; round < args.rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      // The baseline first, so a binary that is no bench fails before this
      // build has spent a run.
      const int which = round % 2 == 0 ? 1 - turn : turn;
      if (show_progress)
        fmt::print(stderr, "secpei bench: round {} of {}: {}\n", round + 1, args.rounds,
                   which == 0 ? "this build" : "the baseline");
      std::optional<bench::Measured> slices = Round(builds[which], args.min_time, error);
      if (!slices) {
        error = fmt::format("{}: {}", builds[which], error);
        return std::nullopt;
      }
      bench::Merge(measured[which], *slices);
    }
  }
  return measured;
}

} // namespace

int BenchCompareCommand(const BenchArgs &args, const TargetRegistry &targets) {
  const std::string &path = args.compare;
  const std::optional<std::string> bytes = fs::is_directory(path) ? std::nullopt : ReadAll(path);
  if (!bytes) {
    fmt::print(stderr, "secpei bench: --compare {}: cannot be read\n", path);
    return kExitUsage;
  }

  Json mine, other;
  if (LooksLikeProgram(path, *bytes)) {
    std::string error;
    const auto both = Interleaved(path, args, error);
    if (!both) {
      fmt::print(stderr, "secpei bench: --compare {}\n", error);
      return kExitUsage;
    }
    mine = bench::Figures((*both)[0]);
    other = bench::Figures((*both)[1]);
    if (args.slices) {
      mine["slices"] = bench::SlicesJson((*both)[0]);
      other["slices"] = bench::SlicesJson((*both)[1]);
    }
  } else {
    // Checked before measuring, so a wrong file costs no bench run.
    try {
      other = Json::parse(*bytes);
    } catch (const Json::parse_error &e) {
      fmt::print(stderr, "secpei bench: --compare {}: malformed JSON at byte {}\n", path, e.byte);
      return kExitUsage;
    }
    if (auto why = bench::NotBenchFigures(other)) {
      fmt::print(stderr, "secpei bench: --compare {}: {}\n", path, *why);
      return kExitUsage;
    }
    const bench::Measured measured = MeasureBench(args.min_time, targets);
    mine = bench::Figures(measured);
    if (args.slices)
      mine["slices"] = bench::SlicesJson(measured);
  }

  std::string error;
  const auto differences = bench::Compare(mine, other, error);
  if (!differences) {
    fmt::print(stderr, "secpei bench: --compare {}: {}\n", path, error);
    return kExitUsage;
  }
  WarnNoisy(mine, "");
  WarnNoisy(other, "the baseline");
  if (args.json) {
    mine["baseline"] = other;
    mine["compare"] = bench::ComparisonJson(*differences);
    fmt::print("{}\n", mine.dump());
  } else {
    PrintComparison(*differences);
  }
  return kExitOk;
}

} // namespace secpei
