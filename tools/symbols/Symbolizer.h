// What an address of the image is in its source: the function (an inlined
// one included), the out-of-line function and offset holding it, and the
// file and line. Addresses are the image's own, as linked; a caller with the
// image elsewhere subtracts its displacement first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace symbols {

struct Location {
  std::string function;     // innermost function, as the source names it
  std::string linkage;      // its name in a symbol table (mangled for C++)
  std::string symbol;       // the out-of-line function holding the address
  std::uint64_t offset = 0; // from the start of `symbol`
  std::string file;         // empty where no line is known
  unsigned line = 0;
  bool inlined = false; // `function` was inlined into `symbol`
};

// "Set8Token+0x1a (PeiAccess/PcdPublish.cpp:17)", or with an inlined
// function "FindPpi in Set8Token+0x1a (...)".
std::string LocationText(const Location &location);

// A symbol as the source names it: "Set8Token" for "_Z9Set8Tokenjh".
std::string DisplayName(const std::string &linkage);

// One row of a line table: the addresses [begin, end) belong to file:line.
struct LineRow {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string file;
  unsigned line = 0;
};

// A function of the symbol table: [begin, end) up to the next one.
struct FunctionRange {
  std::string name; // as the symbol table spells it
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool has_source = false; // the debug information describes it
};

// The function of `functions` (in address order) whose range holds
// `address`, or NULL.
const FunctionRange *FunctionContaining(const std::vector<FunctionRange> &functions,
                                        std::uint64_t address);

class Symbolizer {
public:
  virtual ~Symbolizer() = default;
  virtual std::optional<Location> Lookup(std::uint64_t address) const = 0;
  // Every row of the line tables; none where there is no debug information.
  virtual std::vector<LineRow> Lines() const = 0;
  // The code's functions in address order.
  virtual std::vector<FunctionRange> Functions() const = 0;
  // The linkage names of every function whose code this address is, the
  // innermost inlined one first and the out-of-line one last; none where
  // the debug information does not say.
  virtual std::vector<std::string> EnclosingFunctions(std::uint64_t address) const {
    (void)address;
    return {};
  }
  // The data symbol at exactly this address ("HashSourceNotifyList"), if any.
  virtual std::optional<std::string> DataAt(std::uint64_t address) const = 0;
  // Where the names come from ("DWARF of PATH", "link map PATH").
  virtual std::string Source() const = 0;
};

} // namespace symbols
