#include "ImageCoverage.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ImageFile.h"
#include "ImageSymbols.h"
#include "PeHeaders.h"

namespace coverage {

namespace {

using Json = nlohmann::ordered_json;

std::string Absolute(const std::string &root, const std::string &file) {
  if (file.empty() || file.front() == '/' || root.empty())
    return file;
  return root + "/" + file;
}

// The length of the instruction at each address, decoded from the image's
// own bytes.
class InstructionLengths {
public:
  explicit InstructionLengths(std::span<const std::uint8_t> image) : image_(image) {
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
      handle_ = 0;
    const pe::PeHeadersRead read = pe::ReadPeHeaders(image);
    if (read.headers) {
      base_ = read.headers->image_base;
      sections_ = read.headers->sections;
    }
  }
  ~InstructionLengths() {
    if (handle_ != 0)
      cs_close(&handle_);
  }
  InstructionLengths(const InstructionLengths &) = delete;
  InstructionLengths &operator=(const InstructionLengths &) = delete;

  unsigned At(std::uint64_t address) const {
    for (const pe::SectionHeader &s : sections_) {
      const std::uint64_t begin = base_ + s.rva;
      const std::uint64_t size = std::min(s.raw_size, s.virtual_size);
      if (address < begin || address >= begin + size || handle_ == 0)
        continue;
      const std::uint64_t offset = s.raw_offset + (address - begin);
      if (offset >= image_.size())
        return 0;
      const std::size_t available =
          static_cast<std::size_t>(std::min<std::uint64_t>(15, image_.size() - offset));
      cs_insn *insn = nullptr;
      const std::size_t n =
          cs_disasm(handle_, image_.data() + offset, available, address, 1, &insn);
      const unsigned length = n == 1 ? insn->size : 0;
      if (insn != nullptr)
        cs_free(insn, n);
      return length;
    }
    return 0;
  }

private:
  std::span<const std::uint8_t> image_;
  csh handle_ = 0;
  std::uint64_t base_ = 0;
  std::vector<pe::SectionHeader> sections_;
};

std::string Tracefile(const symbols::Symbolizer &symbols, const std::string &root,
                      const std::set<std::uint64_t> &executed) {
  std::vector<symbols::LineRow> rows = symbols.Lines();
  std::sort(rows.begin(), rows.end(),
            [](const symbols::LineRow &a, const symbols::LineRow &b) { return a.begin < b.begin; });
  // file -> line -> ran
  std::map<std::string, std::map<unsigned, bool>> lines;
  for (const symbols::LineRow &row : rows) {
    auto first = executed.lower_bound(row.begin);
    const bool ran = first != executed.end() && *first < row.end;
    bool &hit = lines[row.file][row.line];
    hit = hit || ran;
  }
  struct Function {
    std::string name;
    unsigned line;
    bool ran;
  };
  std::map<std::string, std::vector<Function>> functions;
  for (const symbols::FunctionRange &f : symbols.Functions()) {
    if (!f.has_source)
      continue;
    const std::optional<symbols::Location> where = symbols.Lookup(f.begin);
    if (!where || where->file.empty())
      continue;
    auto first = executed.lower_bound(f.begin);
    functions[where->file].push_back(
        {f.name, where->line, first != executed.end() && *first < f.end});
  }

  std::string out;
  for (const auto &[file, hits] : lines) {
    out += fmt::format("TN:\nSF:{}\n", Absolute(root, file));
    unsigned functions_hit = 0;
    const std::vector<Function> &in_file = functions[file];
    for (const Function &f : in_file)
      out += fmt::format("FN:{},{}\n", f.line, f.name);
    for (const Function &f : in_file) {
      out += fmt::format("FNDA:{},{}\n", f.ran ? 1 : 0, f.name);
      functions_hit += f.ran ? 1 : 0;
    }
    out += fmt::format("FNF:{}\nFNH:{}\n", in_file.size(), functions_hit);
    unsigned lines_hit = 0;
    for (const auto &[line, ran] : hits) {
      out += fmt::format("DA:{},{}\n", line, ran ? 1 : 0);
      lines_hit += ran ? 1 : 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", hits.size(), lines_hit);
  }
  return out;
}

Json FunctionInstructions(const symbols::Symbolizer &symbols, std::span<const std::uint8_t> image,
                          const std::set<std::uint64_t> &executed) {
  const InstructionLengths lengths(image);
  Json functions = Json::array();
  for (const symbols::FunctionRange &f : symbols.Functions()) {
    Json ran = Json::array();
    std::uint64_t bytes = 0;
    for (auto it = executed.lower_bound(f.begin); it != executed.end() && *it < f.end; ++it) {
      const unsigned length = lengths.At(*it);
      ran.push_back({fmt::format("{:#x}", *it), length});
      bytes += length;
    }
    functions.push_back({{"name", symbols::DisplayName(f.name)},
                         {"symbol", f.name},
                         {"source", f.has_source},
                         {"begin", fmt::format("{:#x}", f.begin)},
                         {"bytes", f.end - f.begin},
                         {"instructions_run", ran.size()},
                         {"bytes_run", bytes},
                         {"run", ran}});
  }
  return functions;
}

// Lines of the module that did not run only because the compiler inlined
// every call of their function: their only code is in its out-of-line copy,
// which nothing called, while the function's other lines have code in the
// functions it was inlined into.
Json InlinedAway(const symbols::Symbolizer &symbols, const std::set<std::uint64_t> &executed) {
  const std::vector<symbols::FunctionRange> functions = symbols.Functions();
  auto function_of = [&](std::uint64_t address) -> const symbols::FunctionRange * {
    auto it = std::upper_bound(
        functions.begin(), functions.end(), address,
        [](std::uint64_t a, const symbols::FunctionRange &f) { return a < f.begin; });
    if (it == functions.begin() || address >= (--it)->end)
      return nullptr;
    return &*it;
  };
  auto ran = [&](const symbols::FunctionRange &f) {
    auto first = executed.lower_bound(f.begin);
    return first != executed.end() && *first < f.end;
  };
  using Line = std::pair<std::string, unsigned>;
  std::map<Line, std::vector<const symbols::FunctionRange *>>
      homes; // line -> functions with its code
  std::map<Line, bool> hit;
  for (const symbols::LineRow &row : symbols.Lines()) {
    const Line line{row.file, row.line};
    homes[line].push_back(function_of(row.begin));
    auto first = executed.lower_bound(row.begin);
    hit[line] = hit[line] || (first != executed.end() && *first < row.end);
  }
  // A copy is inlined elsewhere when code outside it is that function
  // inlined.
  std::set<std::string> inlined;
  for (const symbols::LineRow &row : symbols.Lines()) {
    if (std::optional<symbols::Location> at = symbols.Lookup(row.begin); at && at->inlined)
      inlined.insert(at->function);
  }
  std::set<const symbols::FunctionRange *> inlined_elsewhere;
  for (const symbols::FunctionRange &f : functions) {
    if (inlined.count(symbols::DisplayName(f.name)) != 0)
      inlined_elsewhere.insert(&f);
  }
  Json explained = Json::array();
  for (const auto &[line, in] : homes) {
    if (hit[line])
      continue;
    const bool only_dead_copies = std::all_of(in.begin(), in.end(), [&](auto *f) {
      return f != nullptr && !ran(*f) && inlined_elsewhere.count(f) != 0;
    });
    if (only_dead_copies) {
      explained.push_back({{"file", line.first},
                           {"line", line.second},
                           {"why", fmt::format("only in the out-of-line copy of {}, which every "
                                               "caller inlined",
                                               symbols::DisplayName(in.front()->name))}});
    }
  }
  return explained;
}

} // namespace

std::optional<std::string> WriteImageCoverage(const std::string &image_path,
                                              const std::string &source_root,
                                              const std::set<std::uint64_t> &executed,
                                              const std::string &lcov_path) {
  pe::ImageFile file = pe::ReadImageFile(image_path);
  if (file.error)
    return fmt::format("{}: {}", image_path, *file.error);
  symbols::ImageSymbols names = symbols::OpenImageSymbols(image_path, file.bytes, source_root);
  if (!names.symbolizer || names.symbolizer->Lines().empty()) {
    return fmt::format("{}: no debug companion with line tables beside it{}", image_path,
                       names.note.empty() ? "" : " (" + names.note + ")");
  }
  const std::string functions_path = lcov_path + ".functions.json";
  std::ofstream lcov(lcov_path, std::ios::binary | std::ios::trunc);
  lcov << Tracefile(*names.symbolizer, source_root, executed);
  std::ofstream functions(functions_path, std::ios::binary | std::ios::trunc);
  functions << Json{{"image", image_path},
                    {"functions", FunctionInstructions(*names.symbolizer, file.bytes, executed)},
                    {"inlined_away", InlinedAway(*names.symbolizer, executed)}}
                   .dump(1)
            << '\n';
  lcov.close();
  functions.close();
  if (!lcov || !functions)
    return fmt::format("cannot write {} and {}", lcov_path, functions_path);
  return std::nullopt;
}

} // namespace coverage
