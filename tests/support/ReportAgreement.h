// Reports compared as the tests compare them: the agreed part only, the
// order of keys left out. Compiled once in scp_test_support, so the test
// files that compare reports do not each instantiate the JSON parser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Report.h"

namespace test {

// A report's agreed part (scenario::AgreedPart) as JSON text with its keys
// sorted: two reports agree exactly when their texts are equal.
std::string AgreedText(const pei::Report &report);

// The same form of a report file the oracle wrote, taken whole; nothing,
// with `error` set, when the file is missing or not JSON.
std::optional<std::string> AgreedTextOfFile(const std::filesystem::path &path, std::string &error);

// Where two such texts differ, for a person: the writes as a line diff ("-"
// expected only, "+" done only, so one missing write reads as one line
// rather than a shift of all that follow), every other difference by its
// JSON pointer.
std::string ReadableDiff(const std::string &expected, const std::string &actual);

} // namespace test
