#include "Depex.h"

#include <cstring>

#include <fmt/format.h>

#include "FfsFormat.h"
#include "Guid.h"
#include "KnownGuids.h"

namespace fv {
namespace {

constexpr const char *kOpcodeNames[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                                        "NOT",    "TRUE",  "FALSE", "END", "SOR"};

bool TakesGuid(std::uint8_t opcode) {
  return opcode == format::kDepexBefore || opcode == format::kDepexAfter ||
         opcode == format::kDepexPush;
}

} // namespace

DepexRead DecodeDepex(std::span<const std::uint8_t> bytes, DepexKind kind) {
  DepexRead read;
  std::size_t depth = 0;
  bool ended = false;
  for (std::size_t at = 0; at < bytes.size();) {
    if (ended) {
      read.problems.push_back(fmt::format("{} bytes follow END", bytes.size() - at));
      break;
    }
    const std::uint8_t opcode = bytes[at];
    if (opcode > format::kDepexSor) {
      read.problems.push_back(fmt::format("unknown opcode 0x{:02X} at offset {}", opcode, at));
      return read;
    }
    DepexOp op{opcode, std::nullopt};
    if (TakesGuid(opcode)) {
      if (bytes.size() - at < 17) {
        read.problems.push_back(fmt::format("{} at offset {} is cut off before its GUID ends",
                                            kOpcodeNames[opcode], at));
        return read;
      }
      EFI_GUID guid;
      std::memcpy(&guid, bytes.data() + at + 1, sizeof guid);
      op.guid = guid;
      at += 17;
    } else {
      at += 1;
    }
    const bool dxe_only = opcode == format::kDepexBefore || opcode == format::kDepexAfter ||
                          opcode == format::kDepexSor;
    if (dxe_only && kind == DepexKind::Pei) {
      read.problems.push_back(
          fmt::format("{} has no meaning in a PEI dependency expression", kOpcodeNames[opcode]));
    }
    switch (opcode) {
    case format::kDepexBefore:
    case format::kDepexAfter:
      // Alone with END, or not at all.
      if (!read.ops.empty())
        read.problems.push_back(fmt::format("{} must be the only opcode", kOpcodeNames[opcode]));
      ++depth;
      break;
    case format::kDepexSor:
      if (!read.ops.empty())
        read.problems.push_back("SOR must be the first opcode");
      break;
    case format::kDepexPush:
    case format::kDepexTrue:
    case format::kDepexFalse:
      ++depth;
      break;
    case format::kDepexAnd:
    case format::kDepexOr:
      if (depth < 2)
        read.problems.push_back(
            fmt::format("{} needs two operands, the stack holds {}", kOpcodeNames[opcode], depth));
      else
        --depth;
      break;
    case format::kDepexNot:
      if (depth < 1)
        read.problems.push_back("NOT needs an operand, the stack is empty");
      break;
    case format::kDepexEnd:
      if (depth != 1)
        read.problems.push_back(fmt::format("END leaves {} values on the stack, not one", depth));
      ended = true;
      break;
    }
    read.ops.push_back(op);
  }
  if (!ended)
    read.problems.push_back(bytes.empty() ? "empty expression" : "no END");
  return read;
}

std::string DepexText(const std::vector<DepexOp> &ops) {
  std::string text;
  for (const DepexOp &op : ops) {
    if (!text.empty())
      text += ' ';
    text += kOpcodeNames[op.opcode];
    if (op.guid) {
      const auto name = GuidName(*op.guid);
      text += ' ';
      text += name ? std::string(*name) : pei::FormatGuid(*op.guid);
    }
  }
  return text;
}

std::vector<std::uint8_t> EncodeDepex(const std::vector<DepexOp> &ops) {
  std::vector<std::uint8_t> bytes;
  for (const DepexOp &op : ops) {
    bytes.push_back(op.opcode);
    if (op.guid) {
      const auto *raw = reinterpret_cast<const std::uint8_t *>(&*op.guid);
      bytes.insert(bytes.end(), raw, raw + sizeof(EFI_GUID));
    }
  }
  return bytes;
}

} // namespace fv
