#include "StrictJson.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace scenario {

namespace {

using Json = nlohmann::json;

// A first pass over the text that builds nothing: it follows the path of
// the value being read and stops at the first structural problem.
class Checker final : public nlohmann::json_sax<Json> {
public:
  explicit Checker(unsigned max_depth) : max_depth_(max_depth) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t &) override { return Value(); }
  bool string(string_t &) override { return Value(); }
  bool binary(binary_t &) override { return Value(); }

  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t &name) override {
    Level &level = levels_.back();
    if (!level.keys.insert(name).second) {
      return Stop(fmt::format("{}: key \"{}\" is given twice", Path(levels_.size() - 1), name));
    }
    level.key = name;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string &,
                   const nlohmann::detail::exception &e) override {
    // What the library says already carries the line and column; its
    // "[json.exception...]" tag means nothing to the reader.
    std::string message = e.what();
    if (auto tag_end = message.find("] ");
        message.rfind("[json.", 0) == 0 && tag_end != message.npos) {
      message.erase(0, tag_end + 2);
    }
    return Stop(message);
  }

  const std::string &error() const { return error_; }

private:
  struct Level {
    bool object;
    std::size_t next_index = 0;
    std::string key;
    std::set<std::string> keys;
  };

  // Counts the element just read in the enclosing array.
  bool Value() {
    if (!levels_.empty() && !levels_.back().object)
      ++levels_.back().next_index;
    return true;
  }
  bool Open(bool object) {
    if (levels_.size() >= max_depth_) {
      return Stop(
          fmt::format("{}: nested deeper than {} levels", Path(levels_.size()), max_depth_));
    }
    levels_.push_back(Level{object, 0, {}, {}});
    return true;
  }
  bool Close() {
    levels_.pop_back();
    return Value();
  }
  bool Stop(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // Where the container opened at `depth` sits: the key or index that each
  // enclosing level is at.
  std::string Path(std::size_t depth) const {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) {
      const Level &level = levels_[i];
      if (level.object) {
        path += path.empty() ? level.key : "." + level.key;
      } else {
        path += fmt::format("[{}]", level.next_index);
      }
    }
    return path.empty() ? "top level" : path;
  }

  unsigned max_depth_;
  std::vector<Level> levels_;
  std::string error_;
};

} // namespace

std::optional<Json> ParseStrictJson(std::string_view text, unsigned max_depth, std::string &error) {
  // The library's reader takes a NUL byte for the end of the input, so that
  // whatever follows one would go unread: JSON text holds none.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    error = fmt::format("line {}, column {}: a NUL byte, which JSON text cannot hold",
                        std::count(before.begin(), before.end(), '\n') + 1, column);
    return std::nullopt;
  }
  Checker checker(max_depth);
  if (!Json::sax_parse(text, &checker)) {
    error = checker.error().empty() ? "not valid JSON" : checker.error();
    return std::nullopt;
  }
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  return document;
}

} // namespace scenario
