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
  std::vector<DepexOp> ops; // what could be decoded, in order
  std::vector<std::string> problems;
};

DepexRead DecodeDepex(std::span<const std::uint8_t> bytes, DepexKind kind);

// "PUSH gEfiPeiReadOnlyVariable2PpiGuid PUSH gPcdPpiGuid AND END"
std::string DepexText(const std::vector<DepexOp> &ops);

// The opcodes in their binary form.
std::vector<std::uint8_t> EncodeDepex(const std::vector<DepexOp> &ops);

} // namespace fv
