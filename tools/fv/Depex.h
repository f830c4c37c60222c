// Dependency expressions: decoded into opcodes and checked the way a core
// evaluates them (a postfix program over PPI GUIDs ending in END), and
// written as text with known GUIDs named.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FirmwareTree.h"

namespace fv {

enum class DepexKind { Pei, Dxe };

struct DepexRead {
  std::vector<DepexOp> ops;          // what could be decoded, in order
  std::vector<std::string> problems; // the first few, then how many more
  bool cut_short = false;            // more than the opcodes asked for
};

// At most `max_opcodes` are decoded: an expression of millions of opcodes
// is read as far as that, without a problem for what was not read.
DepexRead DecodeDepex(std::span<const std::uint8_t> bytes, DepexKind kind,
                      std::uint64_t max_opcodes = 65536);

// "PUSH gEfiPeiReadOnlyVariable2PpiGuid PUSH gPcdPpiGuid AND END"
std::string DepexText(const std::vector<DepexOp> &ops);

// The opcodes in their binary form.
std::vector<std::uint8_t> EncodeDepex(const std::vector<DepexOp> &ops);

} // namespace fv
