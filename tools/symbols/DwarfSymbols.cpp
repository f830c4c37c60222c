/*
 * Answers address queries about one ELF file by combining its symbol table with its DWARF.
 * OpenDwarfSymbols starts a libdwfl session, reports the file as its single module and passes both
 * to a DwarfSymbols object, which owns the session from then on. ReadFunctions must succeed before
 * the object is handed out, since it fills the function and data tables that later queries only
 * read. Scopes, source lines and line tables are fetched from libdw on each call, so they work
 * only while the session is open.
 */
#include "DwarfSymbols.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fmt/format.h>
#include <gelf.h>

namespace symbols {

namespace {

// The session keeps a pointer to this table, so it needs static storage. The null last entry
// selects libdwfl's default search path for separate debug files.
const Dwfl_Callbacks kOffline = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    nullptr,
};

// The integrating lookup follows abstract-origin and specification references. An
// inlined-subroutine entry usually has no name of its own and gets it that way. A missing
// attribute yields an empty string.
std::string AttributeText(Dwarf_Die *die, unsigned name) {
  Dwarf_Attribute attribute;
  const char *text = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute));
  return text != nullptr ? text : "";
}

class DwarfSymbols final : public Symbolizer {
public:
  DwarfSymbols(Dwfl *dwfl, Dwfl_Module *module, std::string path, std::string root)
      : dwfl_(dwfl), module_(module), path_(std::move(path)), root_(std::move(root)) {}
  // Ending the session also frees the module, so module_ is never released separately. A copy
  // would end the same session twice, hence the deleted copy operations.
  ~DwarfSymbols() override { dwfl_end(dwfl_); }
  DwarfSymbols(const DwarfSymbols &) = delete;
  DwarfSymbols &operator=(const DwarfSymbols &) = delete;

  bool ReadFunctions(std::string &error);
  std::optional<Location> Lookup(std::uint64_t address) const override;
  std::vector<LineRow> Lines() const override;
  std::vector<FunctionRange> Functions() const override { return functions_; }
  std::vector<std::string> EnclosingFunctions(std::uint64_t address) const override;
  // Matches the exact start address only: with a symbol at 0x3000, a query for 0x3004 finds
  // nothing.
  std::optional<std::string> DataAt(std::uint64_t address) const override {
    auto it = data_.find(address);
    if (it == data_.end())
      return std::nullopt;
    return it->second;
  }
  std::string Source() const override { return "DWARF of " + path_; }

private:
  std::string Relative(const char *file) const;
  // The subprogram and inlined-subroutine scopes that hold the address,
  // innermost first.
  std::vector<Dwarf_Die> FunctionScopes(std::uint64_t address) const;

  Dwfl *dwfl_;
  Dwfl_Module *module_;
  std::string path_;
  std::string root_;
  // Sorted by start, with one entry per address and no overlaps, once ReadFunctions has returned
  // true.
  std::vector<FunctionRange> functions_;
  std::map<std::uint64_t, std::string> data_;
};

// Compares text only and wants a slash right after the root. With root "/src", "/src/a.c" becomes
// "a.c" and "/srcs/a.c" stays whole. The root must therefore come without a trailing slash.
std::string DwarfSymbols::Relative(const char *file) const {
  if (file == nullptr)
    return "";
  std::string path = file;
  if (!root_.empty() && path.size() > root_.size() + 1 &&
      path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
    return path.substr(root_.size() + 1);
  return path;
}

// The symbol table as the copy has it: sizeless names of functions (the
// PE link kept no sizes), so each runs to the next one or its section's end.
bool DwarfSymbols::ReadFunctions(std::string &error) {
  Dwarf_Addr bias = 0;
  Elf *elf = dwfl_module_getelf(module_, &bias);
  std::size_t names = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) {
    error = fmt::format("{}: not an ELF file libdw can read", path_);
    return false;
  }
  struct Code {
    std::size_t index;
    std::uint64_t begin, end;
  };
  // Only sections that occupy memory are kept, split by whether they are executable. Their ranges
  // are half-open.
  std::vector<Code> code, data;
  for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || (header.sh_flags & SHF_ALLOC) == 0)
      continue;
    ((header.sh_flags & SHF_EXECINSTR) != 0 ? code : data)
        .push_back({elf_ndxscn(section), header.sh_addr, header.sh_addr + header.sh_size});
  }
  // Entry 0 of an ELF symbol table is reserved, so the loop starts at 1. A failed read gives a
  // negative count, which skips the loop and ends in the "no functions" error.
  const int count = dwfl_module_getsymtab(module_);
  for (int i = 1; i < count; ++i) {
    GElf_Sym symbol;
    GElf_Addr address = 0;
    GElf_Word section = 0;
    const char *name =
        dwfl_module_getsym_info(module_, i, &symbol, &address, &section, nullptr, nullptr);
    if (name == nullptr || *name == '\0')
      continue;
    // Both the section index and the address must match. This drops undefined and absolute
    // symbols, and labels placed exactly at a section's end.
    auto within = [&](const Code &c) {
      return c.index == section && address >= c.begin && address < c.end;
    };
    if (std::any_of(data.begin(), data.end(), within))
      data_.emplace(address, DisplayName(name));
    auto in = std::find_if(code.begin(), code.end(), within);
    if (in == code.end())
      continue;
    // The section's end is a provisional limit, tightened below once the starts are sorted;
    // has_source is also settled later.
    functions_.push_back({name, address, in->end, false});
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionRange &a, const FunctionRange &b) { return a.begin < b.begin; });
  // Aliases at one address keep the first name.
  functions_.erase(std::unique(functions_.begin(), functions_.end(),
                               [](const FunctionRange &a, const FunctionRange &b) {
                                 return a.begin == b.begin;
                               }),
                   functions_.end());
  // With code from 0x1000 to 0x1100 and names at 0x1000 and 0x1040, the first range ends at 0x1040
  // and the second at 0x1100. Taking the minimum stops a section's last function from running
  // across a gap into the next section.
  for (std::size_t i = 0; i + 1 < functions_.size(); ++i)
    functions_[i].end = std::min(functions_[i].end, functions_[i + 1].begin);
  for (FunctionRange &f : functions_) {
    Dwarf_Addr unused = 0;
    f.has_source = dwfl_module_addrdie(module_, f.begin, &unused) != nullptr;
  }
  if (functions_.empty()) {
    error = fmt::format("{}: no functions in its symbol table", path_);
    return false;
  }
  return true;
}

// Starts from the symbol table and refines the answer with DWARF where there is some. Inside a
// copy of g inlined into f, symbol and offset still describe f, while function and linkage name g
// and inlined is true. An address outside the known functions gives nothing.
std::optional<Location> DwarfSymbols::Lookup(std::uint64_t address) const {
  const FunctionRange *function = FunctionContaining(functions_, address);
  if (function == nullptr)
    return std::nullopt;
  Location location;
  location.symbol = DisplayName(function->name);
  location.offset = address - function->begin;
  location.function = location.linkage = function->name;

  std::vector<Dwarf_Die> scopes = FunctionScopes(address);
  if (!scopes.empty()) {
    Dwarf_Die &innermost = scopes.front();
    const std::string name = AttributeText(&innermost, DW_AT_name);
    const std::string linkage = AttributeText(&innermost, DW_AT_linkage_name);
    location.function = name;
    // C functions normally have no linkage name, so the plain name stands in.
    location.linkage = linkage.empty() ? name : linkage;
    location.inlined = dwarf_tag(&innermost) == DW_TAG_inlined_subroutine;
  }
  if (Dwfl_Line *line = dwfl_module_getsrc(module_, address)) {
    int number = 0;
    const char *file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file != nullptr && number > 0) {
      location.file = Relative(file);
      location.line = static_cast<unsigned>(number);
    }
  }
  return location;
}

std::vector<std::string> DwarfSymbols::EnclosingFunctions(std::uint64_t address) const {
  std::vector<std::string> names;
  for (Dwarf_Die &scope : FunctionScopes(address)) {
    const std::string linkage = AttributeText(&scope, DW_AT_linkage_name);
    names.push_back(linkage.empty() ? AttributeText(&scope, DW_AT_name) : linkage);
  }
  return names;
}

// Returns copies of the entries, but these still point into the session's data and must not
// outlive it.
std::vector<Dwarf_Die> DwarfSymbols::FunctionScopes(std::uint64_t address) const {
  std::vector<Dwarf_Die> functions;
  Dwarf_Addr bias = 0;
  Dwarf_Die *unit = dwfl_module_addrdie(module_, address, &bias);
  if (unit == nullptr)
    return functions;
  Dwarf_Die *scopes = nullptr;
  // The unit holds addresses as the file has them, so the module's bias is taken off first. An
  // error gives -1, and the loop then does not run.
  const int n = dwarf_getscopes(unit, address - bias, &scopes);
  for (int i = 0; i < n; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine)
      functions.push_back(scopes[i]);
  }
  // libdw allocates the scope array with malloc and leaves it to the caller to free.
  std::free(scopes);
  return functions;
}

std::vector<LineRow> DwarfSymbols::Lines() const {
  std::vector<LineRow> rows;
  Dwarf_Addr bias = 0;
  for (Dwarf_Die *unit = nullptr; (unit = dwfl_module_nextcu(module_, unit, &bias)) != nullptr;) {
    Dwarf_Lines *lines = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrclines(unit, &lines, &count) != 0)
      continue;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      Dwarf_Line *here = dwarf_onesrcline(lines, i);
      Dwarf_Line *next = dwarf_onesrcline(lines, i + 1);
      bool end = false;
      Dwarf_Addr begin = 0, until = 0;
      int number = 0;
      // An end marker closes a run of code; pairing it with the next row would cover the gap
      // between two runs. Rows without a line number or with an empty range are dropped too.
      if (dwarf_lineendsequence(here, &end) != 0 || end || dwarf_lineaddr(here, &begin) != 0 ||
          dwarf_lineaddr(next, &until) != 0 || dwarf_lineno(here, &number) != 0 || number <= 0 ||
          until <= begin)
        continue;
      rows.push_back({begin + bias, until + bias, Relative(dwarf_linesrc(here, nullptr, nullptr)),
                      static_cast<unsigned>(number)});
    }
  }
  return rows;
}

} // namespace

std::unique_ptr<Symbolizer> OpenDwarfSymbols(const std::string &elf_path,
                                             const std::string &source_root, std::string &error) {
  Dwfl *dwfl = dwfl_begin(&kOffline);
  if (dwfl == nullptr) {
    error = fmt::format("libdw: {}", dwfl_errmsg(-1));
    return nullptr;
  }
  // Descriptor -1 makes libdwfl open the path itself. Reporting has to be closed with
  // dwfl_report_end before the module is queried.
  Dwfl_Module *module = dwfl_report_offline(dwfl, "image", elf_path.c_str(), -1);
  if (module == nullptr || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    error = fmt::format("{}: {}", elf_path, dwfl_errmsg(-1));
    // Until the object below exists nobody owns the session, so this path ends it by hand. Later
    // failures leave that to the destructor.
    dwfl_end(dwfl);
    return nullptr;
  }
  auto symbols = std::make_unique<DwarfSymbols>(dwfl, module, elf_path, source_root);
  if (!symbols->ReadFunctions(error))
    return nullptr;
  return symbols;
}

} // namespace symbols
