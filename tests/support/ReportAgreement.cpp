/*
 * Turns reports into JSON text that can be compared as strings, and explains a mismatch line by
 * line. A report in memory and a report file end in the same form, since both are dumped from a
 * type that sorts its keys. ReadableDiff parses two such texts again and splits the work: the
 * writes go through a line diff, the rest through a JSON patch.
 */
#include "ReportAgreement.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ReportJson.h"

namespace test {

namespace {

// Unordered: std::map keeps the keys sorted, so equal reports dump equal.
using Json = nlohmann::json;

std::vector<std::string> WriteLines(const Json &report) {
  std::vector<std::string> lines;
  if (report.contains("writes") && report["writes"].is_array()) {
    for (const Json &w : report["writes"])
      lines.push_back(w.dump());
  }
  return lines;
}

std::string WritesDiff(const std::vector<std::string> &expected,
                       const std::vector<std::string> &actual) {
  // common[i][j] is the length of the longest common subsequence of expected from i on and actual
  // from j on. It is filled from the ends back; the extra row and column of zeros stand for a side
  // that has run out.
  const std::size_t n = expected.size(), m = actual.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = expected[i] == actual[j] ? common[i + 1][j + 1] + 1
                                              : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0, j = 0;
  // Expected A, B, C against actual A, C prints A, then "- B", because skipping B still leaves C
  // to match and skipping C leaves nothing, then C. On a tie the "+" line comes first.
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      out += "    " + expected[i++] + "\n";
      ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      out += "  + " + actual[j++] + "\n";
    } else {
      out += "  - " + expected[i++] + "\n";
    }
  }
  return out;
}

} // namespace

std::string AgreedText(const pei::Report &report) {
  // ReportToJson keeps its keys in insertion order; parsing the dump into Json is what sorts them.
  return Json::parse(scenario::AgreedPart(scenario::ReportToJson(report)).dump()).dump();
}

std::optional<std::string> AgreedTextOfFile(const std::filesystem::path &path, std::string &error) {
  std::ifstream file(path);
  if (!file) {
    error = path.string() + " is missing: run tests/scenarios/oracle.py";
    return std::nullopt;
  }
  const Json json = Json::parse(file, nullptr, false);
  if (json.is_discarded()) {
    error = path.string() + " is not JSON";
    return std::nullopt;
  }
  return json.dump();
}

std::string ReadableDiff(const std::string &expected_text, const std::string &actual_text) {
  const Json expected = Json::parse(expected_text, nullptr, false);
  const Json actual = Json::parse(actual_text, nullptr, false);
  if (expected.is_discarded() || actual.is_discarded())
    return fmt::format("expected {}\n     got {}\n", expected_text, actual_text);
  std::string out;
  if (WriteLines(expected) != WriteLines(actual))
    out += "writes:\n" + WritesDiff(WriteLines(expected), WriteLines(actual));
  for (const Json &change : Json::diff(expected, actual)) {
    const std::string path = change["path"];
    if (path.rfind("/writes", 0) == 0)
      continue;
    const std::string op = change["op"];
    if (op == "replace") {
      // A patch entry holds only the new value, so the old one is looked up in expected by the
      // same pointer.
      out += fmt::format("{}: expected {}, got {}\n", path,
                         expected.at(Json::json_pointer(path)).dump(), change["value"].dump());
    } else if (op == "add") {
      out += fmt::format("{}: not expected, got {}\n", path, change["value"].dump());
    } else if (op == "remove") {
      out += fmt::format("{}: expected {}, missing\n", path,
                         expected.at(Json::json_pointer(path)).dump());
    }
  }
  return out;
}

} // namespace test
