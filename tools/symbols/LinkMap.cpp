/*
 * Scans a linker's text map once, line by line, into an ordered name-to-address table that Find
 * then searches by exact name.
 */
#include "LinkMap.h"

#include <fstream>
#include <sstream>

namespace symbols {

std::optional<std::uint32_t> LinkMap::Find(const std::string &name) const {
  auto it = symbols.find(name);
  if (it == symbols.end())
    return std::nullopt;
  return it->second;
}

// ld lists each symbol as "<spaces>0xADDRESS<spaces>NAME" alone on its line;
// section and input-file lines carry more fields and are skipped.
std::optional<LinkMap> ReadLinkMap(const std::string &path, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot open the link map";
    return std::nullopt;
  }
  LinkMap map;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, name, extra;
    // Reading a third field has to fail: "0x1000 foo" passes, while ".text 0x1000 0x20" is
    // dropped.
    if (!(fields >> address >> name) || (fields >> extra) || address.rfind("0x", 0) != 0)
      continue;
    // The cast is needed because isalpha is undefined for negative char values.
    const bool identifier = (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                   "TUVWXYZ0123456789_") == std::string::npos;
    if (!identifier)
      continue;
    try {
      const unsigned long long value = std::stoull(address, nullptr, 16);
      // Wider addresses are dropped, not truncated: 0x100000000 would otherwise be stored as 0. A
      // repeated name keeps its last address.
      if (value <= 0xFFFFFFFFull)
        map.symbols[name] = static_cast<std::uint32_t>(value);
    } catch (const std::exception &) {
    }
  }
  return map;
}

} // namespace symbols
