// Symbol addresses from the GNU ld link map the image build leaves beside
// the image: what the benchmark calls into, and the names a trace falls
// back on without the debug companion.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace symbols {

struct LinkMap {
  std::map<std::string, std::uint32_t> symbols;
  std::optional<std::uint32_t> Find(const std::string &name) const;
};

// Nothing, with `error` set, when the file cannot be read.
std::optional<LinkMap> ReadLinkMap(const std::string &path, std::string &error);

} // namespace symbols
