/*
 * Turns the executed addresses and steps of runs into two reports on a 32-bit x86 image: an lcov
 * tracefile and a JSON file on its functions. WriteImageCoverage loads the image and its debug
 * information and hands both reports the same symbolizer, decoder and run data. The symbolizer
 * ties addresses to functions and lines, the decoder finds instruction lengths and jumps, and the
 * steps, pairs of from and to, tell which way a jump went. All addresses are compared directly, so
 * they must be based on the image base in the headers.
 */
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

// Joins by text alone: root "/src" and "a/b.c" give "/src/a/b.c". Absolute and empty names, or an
// empty root, leave the file as it is.
std::string Absolute(const std::string &root, const std::string &file) {
  if (file.empty() || file.front() == '/' || root.empty())
    return file;
  return root + "/" + file;
}

// The instructions of the image, decoded from its own bytes.
class ImageInstructions {
public:
  // The callers walk code by adding `length`, so they must stop at 0 or they would loop forever.
  // `target` has a meaning only when `conditional` is set.
  struct Decoded {
    unsigned length = 0;      // 0: not an instruction of a section
    bool conditional = false; // a jump that may fall through
    std::uint64_t target = 0; // where it goes when taken
  };

  explicit ImageInstructions(std::span<const std::uint8_t> image) : image_(image) {
    // Without a decoder, or without readable headers, the object is still usable: At then answers
    // length 0 for every address. Details are switched on because the jump groups and operands are
    // read from them.
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
      handle_ = 0;
    else
      cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    const pe::PeHeadersRead read = pe::ReadPeHeaders(image);
    if (read.headers) {
      base_ = read.headers->image_base;
      sections_ = read.headers->sections;
    }
  }
  ~ImageInstructions() {
    if (handle_ != 0)
      cs_close(&handle_);
  }
  // The handle is closed by the destructor, so a copy would close it a second time.
  ImageInstructions(const ImageInstructions &) = delete;
  ImageInstructions &operator=(const ImageInstructions &) = delete;

  // Finds the section that holds the address and maps it to a file offset. With base 0x400000, a
  // section at rva 0x1000 and raw offset 0x400, address 0x401010 is read at 0x410.
  Decoded At(std::uint64_t address) const {
    Decoded decoded;
    for (const pe::SectionHeader &s : sections_) {
      const std::uint64_t begin = base_ + s.rva;
      // Past the raw size the file has no bytes for the section, and past the virtual size they
      // are only padding.
      const std::uint64_t size = std::min(s.raw_size, s.virtual_size);
      if (address < begin || address >= begin + size || handle_ == 0)
        continue;
      const std::uint64_t offset = s.raw_offset + (address - begin);
      // The headers may name an offset beyond the end of the file, which must not be read.
      if (offset >= image_.size())
        return decoded;
      // An x86 instruction is at most 15 bytes long. The other two limits keep the decoder within
      // the file and the section.
      const std::size_t available = static_cast<std::size_t>(
          std::min<std::uint64_t>({15, image_.size() - offset, begin + size - address}));
      cs_insn *insn = nullptr;
      const std::size_t n =
          cs_disasm(handle_, image_.data() + offset, available, address, 1, &insn);
      if (n == 1) {
        decoded.length = insn->size;
        decoded.conditional = IsConditionalJump(*insn);
        // The decoder gives a direct jump's operand as an absolute address, worked out from the
        // address passed in, so it can be matched with a step's destination. A jump without such
        // an operand is not treated as conditional, as there is no target to look up.
        if (decoded.conditional && insn->detail->x86.op_count == 1 &&
            insn->detail->x86.operands[0].type == X86_OP_IMM)
          decoded.target = static_cast<std::uint64_t>(insn->detail->x86.operands[0].imm);
        else
          decoded.conditional = false;
      }
      if (insn != nullptr)
        cs_free(insn, n);
      return decoded;
    }
    return decoded;
  }

private:
  static bool IsConditionalJump(const cs_insn &insn) {
    // The jump group holds unconditional jumps as well, and these have no second way to go.
    if (insn.id == X86_INS_JMP || insn.id == X86_INS_LJMP)
      return false;
    const cs_detail &detail = *insn.detail;
    return std::find(detail.groups, detail.groups + detail.groups_count, CS_GRP_JUMP) !=
           detail.groups + detail.groups_count;
  }

  std::span<const std::uint8_t> image_;
  csh handle_ = 0;
  std::uint64_t base_ = 0;
  std::vector<pe::SectionHeader> sections_;
};

// The range excludes `end`. With 0x10 and 0x20 executed, the range from 0x11 to 0x20 did not run:
// the first address found is 0x20, which is already outside.
bool RanIn(const std::set<std::uint64_t> &executed, std::uint64_t begin, std::uint64_t end) {
  auto first = executed.lower_bound(begin);
  return first != executed.end() && *first < end;
}

// Every function that ran, out of line or inlined into another: a function
// whose every call was inlined has run when any of its inline scopes did.
std::set<std::string> FunctionsThatRan(const symbols::Symbolizer &symbols,
                                       const std::set<std::uint64_t> &executed) {
  std::set<std::string> ran;
  for (std::uint64_t address : executed) {
    for (std::string &name : symbols.EnclosingFunctions(address))
      ran.insert(std::move(name));
  }
  return ran;
}

// One conditional jump. `reached` comes from the executed addresses and the two directions from
// the steps; both directions can be set when the jump ran more than once.
struct Branch {
  unsigned line = 0;
  std::uint64_t address = 0;
  bool reached = false; // the jump itself ran
  bool taken = false;
  bool fell_through = false;
};

// Each conditional jump in the module's own functions, file by file: the
// functions' bytes decoded from their start, and what the steps say of it.
std::map<std::string, std::vector<Branch>> Branches(const symbols::Symbolizer &symbols,
                                                    const ImageInstructions &code,
                                                    const Executed &executed) {
  std::map<std::string, std::vector<Branch>> branches;
  for (const symbols::FunctionRange &f : symbols.Functions()) {
    if (!f.has_source)
      continue;
    for (std::uint64_t at = f.begin; at < f.end;) {
      const ImageInstructions::Decoded insn = code.At(at);
      // Instructions vary in length, so after bytes that do not decode there is no known place to
      // go on from. The rest of the function adds no branches.
      if (insn.length == 0)
        break;
      if (insn.conditional) {
        const std::optional<symbols::Location> where = symbols.Lookup(at);
        if (where && !where->file.empty()) {
          // For a two-byte jump at 0x1000 to 0x1010, the step from 0x1000 to 0x1010 means taken
          // and the step to 0x1002 means fell through.
          branches[where->file].push_back({where->line, at, executed.addresses.count(at) != 0,
                                           executed.steps.count({at, insn.target}) != 0,
                                           executed.steps.count({at, at + insn.length}) != 0});
        }
      }
      at += insn.length;
    }
  }
  return branches;
}

std::string Tracefile(const symbols::Symbolizer &symbols, const std::string &root,
                      const ImageInstructions &code, const Executed &run) {
  const std::set<std::uint64_t> &executed = run.addresses;
  std::vector<symbols::LineRow> rows = symbols.Lines();
  std::sort(rows.begin(), rows.end(),
            [](const symbols::LineRow &a, const symbols::LineRow &b) { return a.begin < b.begin; });
  // file -> line -> ran
  std::map<std::string, std::map<unsigned, bool>> lines;
  for (const symbols::LineRow &row : rows) {
    // A line may own several ranges of code, and one that ran is enough. A new entry starts as
    // false.
    bool &hit = lines[row.file][row.line];
    hit = hit || RanIn(executed, row.begin, row.end);
  }
  struct Function {
    std::string name;
    unsigned line;
    bool ran;
  };
  // Gathered once for the whole image, since an inlined function's code lies within the ranges of
  // other functions.
  const std::set<std::string> ran_anywhere = FunctionsThatRan(symbols, executed);
  std::map<std::string, std::vector<Function>> functions;
  for (const symbols::FunctionRange &f : symbols.Functions()) {
    if (!f.has_source)
      continue;
    const std::optional<symbols::Location> where = symbols.Lookup(f.begin);
    if (!where || where->file.empty())
      continue;
    functions[where->file].push_back(
        {f.name, where->line, RanIn(executed, f.begin, f.end) || ran_anywhere.count(f.name) != 0});
  }
  std::map<std::string, std::vector<Branch>> branches = Branches(symbols, code, run);

  std::string out;
  // The line table decides which files get a record. The lookups by file below create empty lists
  // where a file has no functions or branches, so its totals come out as 0.
  for (const auto &[file, hits] : lines) {
    out += fmt::format("TN:\nSF:{}\n", Absolute(root, file));
    unsigned functions_hit = 0;
    const std::vector<Function> &in_file = functions[file];
    for (const Function &f : in_file)
      out += fmt::format("FN:{},{}\n", f.line, f.name);
    for (const Function &f : in_file) {
      // The run data is a set without counts, so the figures are 1 for ran and 0 for not, here and
      // in the DA lines.
      out += fmt::format("FNDA:{},{}\n", f.ran ? 1 : 0, f.name);
      functions_hit += f.ran ? 1 : 0;
    }
    out += fmt::format("FNF:{}\nFNH:{}\n", in_file.size(), functions_hit);
    // One block per jump of a line, in address order: branch 0 is the jump
    // taken, branch 1 its falling through; "-" where the jump never ran.
    std::vector<Branch> &in_lines = branches[file];
    // Jumps of one line may come from different functions. Sorting by line first puts them side by
    // side, which the block numbering below depends on.
    std::sort(in_lines.begin(), in_lines.end(), [](const Branch &a, const Branch &b) {
      return std::pair(a.line, a.address) < std::pair(b.line, b.address);
    });
    unsigned branches_hit = 0;
    for (std::size_t i = 0; i < in_lines.size(); ++i) {
      const Branch &b = in_lines[i];
      unsigned block = 0;
      for (std::size_t j = i; j > 0 && in_lines[j - 1].line == b.line; --j)
        ++block;
      auto count = [&](bool went) { return b.reached ? std::string(went ? "1" : "0") : "-"; };
      out += fmt::format("BRDA:{},{},0,{}\nBRDA:{},{},1,{}\n", b.line, block, count(b.taken),
                         b.line, block, count(b.fell_through));
      branches_hit += (b.taken ? 1 : 0) + (b.fell_through ? 1 : 0);
    }
    // Each jump has two branches, so three jumps make BRF 6, and BRH counts the directions that
    // were seen.
    out += fmt::format("BRF:{}\nBRH:{}\n", 2 * in_lines.size(), branches_hit);
    unsigned lines_hit = 0;
    for (const auto &[line, ran] : hits) {
      out += fmt::format("DA:{},{}\n", line, ran ? 1 : 0);
      lines_hit += ran ? 1 : 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", hits.size(), lines_hit);
  }
  return out;
}

// The conditional jumps of a function, its bytes decoded from its start up
// to the first that are no instruction: how many, and the addresses of
// those that ran, were taken and fell through. The SHA-256 objects have no
// lines to hang branch records on; this is where their branches show (the
// hand-written block function keeps its constants among its code, so its
// count is a lower bound).
Json ConditionalJumps(const symbols::FunctionRange &f, const ImageInstructions &code,
                      const Executed &run) {
  unsigned count = 0;
  Json reached = Json::array(), taken = Json::array(), fell_through = Json::array();
  for (std::uint64_t at = f.begin; at < f.end;) {
    const ImageInstructions::Decoded insn = code.At(at);
    if (insn.length == 0)
      break;
    if (insn.conditional) {
      ++count;
      const std::string address = fmt::format("{:#x}", at);
      // The three tests are independent: an address is listed under both directions when runs went
      // both ways, and in none of the lists when the jump never ran.
      if (run.addresses.count(at) != 0)
        reached.push_back(address);
      if (run.steps.count({at, insn.target}) != 0)
        taken.push_back(address);
      if (run.steps.count({at, at + insn.length}) != 0)
        fell_through.push_back(address);
    }
    at += insn.length;
  }
  return {{"count", count}, {"reached", reached}, {"taken", taken}, {"fell_through", fell_through}};
}

// Lists every function, those without source included, with the instructions that ran in it. This
// is how code without line information shows up, since the tracefile leaves it out.
Json FunctionInstructions(const symbols::Symbolizer &symbols, const ImageInstructions &code,
                          const Executed &run) {
  const std::set<std::uint64_t> &executed = run.addresses;
  Json functions = Json::array();
  for (const symbols::FunctionRange &f : symbols.Functions()) {
    Json ran = Json::array();
    std::uint64_t bytes = 0;
    for (auto it = executed.lower_bound(f.begin); it != executed.end() && *it < f.end; ++it) {
      // An address that does not decode has length 0. It is still listed and counted as an
      // instruction, but adds nothing to `bytes_run`.
      const unsigned length = code.At(*it).length;
      // Stored as a pair of address and length, such as ["0x401010", 2].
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
                         {"conditional_jumps", ConditionalJumps(f, code, run)},
                         {"run", ran}});
  }
  return functions;
}

// Lines of the module that did not run only because the compiler inlined
// every call of their function: their only code is in its out-of-line copy,
// which nothing called, while the function's other lines have code in the
// functions it was inlined into.
Json InlinedAway(const symbols::Symbolizer &symbols, const std::set<std::uint64_t> &executed) {
  // The pointers collected below point into this vector, so it must stay unchanged until the end.
  // The search in function_of also needs it ordered by `begin`.
  const std::vector<symbols::FunctionRange> functions = symbols.Functions();
  auto function_of = [&](std::uint64_t address) -> const symbols::FunctionRange * {
    auto it = std::upper_bound(
        functions.begin(), functions.end(), address,
        [](std::uint64_t a, const symbols::FunctionRange &f) { return a < f.begin; });
    // The search finds the first function that starts after the address, so the candidate is the
    // one before it. With functions at 0x100 to 0x140 and 0x180 to 0x1c0, address 0x150 leads back
    // to the first, lies past its end and belongs to none.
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
    // This is null for code outside every function, which later keeps the line from being
    // explained.
    homes[line].push_back(function_of(row.begin));
    auto first = executed.lower_bound(row.begin);
    hit[line] = hit[line] || (first != executed.end() && *first < row.end);
  }
  // A copy is inlined elsewhere when code outside it is that function
  // inlined.
  std::set<std::string> inlined;
  // Only the start of each row is looked up. Names are compared in their display form, which is
  // why DisplayName is applied to the functions below.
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
    // Every place that has code for the line must be a known function that did not run at all and
    // is inlined somewhere. One place that fails this leaves the line as an ordinary miss.
    const bool only_dead_copies = std::all_of(in.begin(), in.end(), [&](auto *f) {
      return f != nullptr && !ran(*f) && inlined_elsewhere.count(f) != 0;
    });
    if (only_dead_copies) {
      // `in` has at least one element, as each line is entered together with a function, and the
      // test above has ruled out null, so the first can be named.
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

// Returns nothing on success and a message otherwise. The image and its line tables are checked
// before either output is opened, so a failure there leaves existing reports untouched.
std::optional<std::string> WriteImageCoverage(const std::string &image_path,
                                              const std::string &source_root,
                                              const Executed &executed,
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
  // Keeps a view of the bytes, not a copy, so `file` must outlive it.
  const ImageInstructions code(file.bytes);
  lcov << Tracefile(*names.symbolizer, source_root, code, executed);
  std::ofstream functions(functions_path, std::ios::binary | std::ios::trunc);
  functions << Json{{"image", image_path},
                    {"functions", FunctionInstructions(*names.symbolizer, code, executed)},
                    {"inlined_away", InlinedAway(*names.symbolizer, executed.addresses)}}
                   .dump(1)
            << '\n';
  // Closing writes out what is still buffered, and an error there shows only afterwards. Testing
  // the streams before the close could miss a full disk.
  lcov.close();
  functions.close();
  if (!lcov || !functions)
    return fmt::format("cannot write {} and {}", lcov_path, functions_path);
  return std::nullopt;
}

} // namespace coverage
