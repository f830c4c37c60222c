/*
 * Reads an expected report from a file under fixed limits and finds the first place where an
 * actual report departs from it. LoadExpectedReport checks the kind of file, its size and its
 * strict syntax before it builds the tree. FirstDifference then pairs up the top-level keys and
 * hands each pair to Compare, which recurses and lengthens the path as it descends. Both
 * directions stop at the first problem and return one line of text.
 */
#include "ReportComparison.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "StrictJson.h"

namespace scenario {

namespace {

using Json = nlohmann::ordered_json;

// A report of the default scenario is about 3 KiB; a traced one some 100 KiB.
constexpr std::uintmax_t kMaxReportBytes = 64u << 20;
// Compare descends only where both sides nest, so a file held to this depth bounds its recursion
// too.
constexpr unsigned kMaxDepth = 32;

// Long values (a whole trace) would bury the line that names the place.
std::string Shown(const Json &value) {
  constexpr std::size_t kLimit = 160;
  std::string text = value.dump();
  // A dump of 200 bytes shows as its first 160 and three dots. Equality is decided on the values,
  // not on this text.
  if (text.size() > kLimit)
    text = text.substr(0, kLimit) + "...";
  return text;
}

// Key "value" under "writes[6]" gives writes[6].value, while key "5" under "tokens" gives
// tokens["5"].
std::string Member(const std::string &path, const std::string &key) {
  // Keys that are numbers (tokens) read as the scenario reader names them.
  const bool plain = !key.empty() && key.find_first_of("0123456789") != 0 &&
                     key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
  if (plain)
    return path.empty() ? key : fmt::format("{}.{}", path, key);
  return fmt::format("{}[\"{}\"]", path, key);
}

std::optional<std::string> Compare(const std::string &path, const Json &expected,
                                   const Json &actual) {
  // Objects are matched key by key because == on ordered_json also compares the order of keys,
  // which should not count here.
  if (expected.is_object() && actual.is_object()) {
    for (const auto &[key, value] : actual.items()) {
      if (!expected.contains(key))
        return fmt::format("{}: not expected, got {}", Member(path, key), Shown(value));
      if (auto difference = Compare(Member(path, key), expected[key], value))
        return difference;
    }
    // Shared keys have already compared equal, so only missing ones can still differ.
    for (const auto &[key, value] : expected.items()) {
      if (!actual.contains(key))
        return fmt::format("{}: expected {}, missing", Member(path, key), Shown(value));
    }
    return std::nullopt;
  }
  if (expected.is_array() && actual.is_array()) {
    // The common stretch goes first: [1,2,3] against [1,9] reports element 1, not the missing
    // element 2.
    const std::size_t common = std::min(expected.size(), actual.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (auto difference = Compare(fmt::format("{}[{}]", path, i), expected[i], actual[i]))
        return difference;
    }
    if (actual.size() > common)
      return fmt::format("{}[{}]: not expected, got {}", path, common, Shown(actual[common]));
    if (expected.size() > common)
      return fmt::format("{}[{}]: expected {}, missing", path, common, Shown(expected[common]));
    return std::nullopt;
  }
  // Mismatched kinds, such as an object against an array, also end here and differ.
  if (expected == actual)
    return std::nullopt;
  return fmt::format("{}: expected {}, got {}", path, Shown(expected), Shown(actual));
}

} // namespace

ExpectedReport LoadExpectedReport(const std::string &path) {
  ExpectedReport result;
  auto refuse = [&](std::string problem) {
    result.error = fmt::format("{}: {}", path, problem);
    return result;
  };
  // Asked before opening, so that a FIFO is refused rather than waited on.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error)
    return refuse(fmt::format("cannot read: {}", error.message()));
  if (!std::filesystem::is_regular_file(status))
    return refuse(std::filesystem::is_directory(status) ? "is a directory, not a file"
                                                        : "not a regular file");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error)
    return refuse(fmt::format("cannot read: {}", error.message()));
  // Checked before the read, so an oversized file never enters memory; exactly 64 MiB still
  // passes.
  if (size > kMaxReportBytes)
    return refuse(fmt::format("larger than {} MiB, not a report", kMaxReportBytes >> 20));
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof())
    return refuse("cannot read");

  std::string problem;
  // Has to precede Json::parse, which throws on malformed text and accepts a repeated key without
  // complaint.
  if (!ParseStrictJson(text, kMaxDepth, problem))
    return refuse(problem);
  // Parsed again keeping the file's order; the strict pass found it sound.
  Json report = Json::parse(text);
  if (!report.is_object())
    return refuse("not a JSON object (a report, as `secpei run --json` prints it)");
  result.report = std::move(report);
  return result;
}

std::optional<std::string> FirstDifference(const Json &expected, const Json &actual) {
  for (const auto &[key, value] : actual.items()) {
    if (expected.contains(key)) {
      if (auto difference = Compare(Member("", key), expected[key], value))
        return difference;
    }
  }
  // Reached only when all shared keys agree, so a differing value is reported ahead of a missing
  // key.
  for (const auto &[key, value] : expected.items()) {
    if (!actual.contains(key))
      return fmt::format("{}: expected {}, the report has no such key", Member("", key),
                         Shown(value));
  }
  return std::nullopt;
}

} // namespace scenario
