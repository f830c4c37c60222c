// The pieces of a trace that every target shares: where an address of the
// image lies in its source, and a service call's arguments as a reader
// reads them (a GUID by name, a CHAR16 name as text, a size as in -> out).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AddressSpace.h"

namespace pei {

struct CodeLocation {
  std::uint64_t address = 0;
  std::string function; // empty where nothing names the address
  std::string symbol;   // the out-of-line function holding it
  std::uint64_t offset = 0;
  std::string file; // empty where no line is known
  unsigned line = 0;
  bool inlined = false;
};

// "Set8Token+0x1a (PeiAccess/PcdPublish.cpp:17)"; the bare address only
// where nothing names it.
std::string CodeLocationText(const CodeLocation &location);
// {address, function, file, line}, without what is unknown.
nlohmann::ordered_json CodeLocationJson(const CodeLocation &location);

// Names an address of the image; a target with symbols provides one.
using CodeNamer = std::function<std::optional<CodeLocation>(Address)>;

struct DecodedArg {
  std::string name;
  std::string text;            // for the text trace
  nlohmann::ordered_json json; // for the JSON trace
};

} // namespace pei
