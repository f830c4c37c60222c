// The symbolizer against binutils' addr2line, which reads the DWARF inside
// the PE companion through BFD, a reader we do not use: on the first
// address of every function and on 50 addresses drawn inside the code.
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "DwarfSymbols.h"

namespace {

struct Answer {
  std::string function; // "??" where addr2line knows none
  std::string file;     // empty where it knows no line
  unsigned line = 0;
};

std::vector<Answer> Addr2line(const std::vector<std::uint64_t> &addresses) {
  std::string command = fmt::format("addr2line -f -e {}", SCP_IMAGE_DEBUG_PATH);
  for (std::uint64_t a : addresses)
    command += fmt::format(" {:#x}", a);
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<Answer> answers;
  if (!pipe)
    return answers;
  char buffer[4096];
  std::vector<std::string> lines;
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    lines.push_back(line);
  }
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    Answer a;
    a.function = lines[i];
    std::string where = lines[i + 1].substr(0, lines[i + 1].find(" (discriminator"));
    const std::size_t colon = where.rfind(':');
    const std::string number = where.substr(colon + 1);
    if (where.rfind("??", 0) != 0 && number != "?" && number != "0") {
      a.file = where.substr(0, colon);
      // addr2line puts the compilation directory, which the build names
      // ".", in front of the names the line table holds.
      if (a.file.rfind("./", 0) == 0)
        a.file.erase(0, 2);
      a.line = static_cast<unsigned>(std::stoul(number));
    }
    answers.push_back(a);
  }
  return answers;
}

TEST(Symbolizer, AgreesWithAddr2lineOnFunctionStartsAndAddressesInsideTheCode) {
  std::string error;
  auto symbols = symbols::OpenDwarfSymbols(SCP_IMAGE_DEBUG_ELF_PATH, "", error);
  ASSERT_TRUE(symbols) << error;
  const std::vector<symbols::FunctionRange> functions = symbols->Functions();
  ASSERT_GT(functions.size(), 10u);

  std::vector<std::uint64_t> addresses;
  for (const symbols::FunctionRange &f : functions)
    addresses.push_back(f.begin);
  std::mt19937_64 random(2026);
  std::uniform_int_distribution<std::uint64_t> inside(functions.front().begin,
                                                      functions.back().end - 1);
  for (int i = 0; i < 50; ++i)
    addresses.push_back(inside(random));

  const std::vector<Answer> expected = Addr2line(addresses);
  ASSERT_EQ(expected.size(), addresses.size());
  unsigned with_lines = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(fmt::format("{:#x}: addr2line says {} {}:{}", addresses[i], expected[i].function,
                             expected[i].file, expected[i].line));
    const std::optional<symbols::Location> ours = symbols->Lookup(addresses[i]);
    ASSERT_TRUE(ours);
    if (expected[i].function != "??")
      EXPECT_EQ(ours->linkage, expected[i].function);
    else
      EXPECT_FALSE(ours->function.empty());
    if (!expected[i].file.empty()) {
      ++with_lines;
      EXPECT_EQ(ours->file, expected[i].file);
      EXPECT_EQ(ours->line, expected[i].line);
    }
  }
  // The module's own functions have lines; only the SHA-256 objects do not.
  EXPECT_GT(with_lines, functions.size() / 3);
}

} // namespace
