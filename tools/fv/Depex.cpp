/*
 * Decodes the bytes of a dependency expression into opcodes, and turns such a list back into bytes
 * or text. The decoder walks the bytes once and tracks just the depth of the evaluation stack, not
 * its values, so it can tell a malformed program without knowing which GUIDs are installed. Faults
 * are gathered as text beside the opcodes read so far. The encoder and the text writer both go by
 * the GUID held in an op, not by its opcode.
 */
#include "Depex.h"

#include <cstring>

#include <fmt/format.h>

#include "FfsFormat.h"
#include "Guid.h"
#include "KnownGuids.h"

namespace fv {
namespace {

// Indexed by opcode, so the order must follow the values 0x00 (BEFORE) to 0x09 (SOR). DecodeDepex
// turns away larger values before it looks here; DepexText looks up without a check.
constexpr const char *kOpcodeNames[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                                        "NOT",    "TRUE",  "FALSE", "END", "SOR"};

bool TakesGuid(std::uint8_t opcode) {
  return opcode == format::kDepexBefore || opcode == format::kDepexAfter ||
         opcode == format::kDepexPush;
}

// One problem per opcode of a hostile expression would cost far more than
// its bytes.
constexpr std::size_t kProblemsKept = 10;

} // namespace

DepexRead DecodeDepex(std::span<const std::uint8_t> bytes, DepexKind kind,
                      std::uint64_t max_opcodes) {
  DepexRead read;
  std::uint64_t more_problems = 0;
  auto problem = [&](std::string text) {
    if (read.problems.size() < kProblemsKept)
      read.problems.push_back(std::move(text));
    else
      ++more_problems;
  };
  std::size_t depth = 0;
  bool ended = false, stopped = false; // at END; at what could not be read
  for (std::size_t at = 0; at < bytes.size();) {
    if (ended) {
      problem(fmt::format("{} bytes follow END", bytes.size() - at));
      break;
    }
    // Reached only with bytes left over, so an expression of exactly max_opcodes opcodes is not
    // marked as cut short.
    if (read.ops.size() == max_opcodes) {
      read.cut_short = stopped = true;
      break;
    }
    const std::uint8_t opcode = bytes[at];
    if (opcode > format::kDepexSor) {
      problem(fmt::format("unknown opcode 0x{:02X} at offset {}", opcode, at));
      stopped = true;
      break;
    }
    DepexOp op{opcode, std::nullopt};
    if (TakesGuid(opcode)) {
      // One opcode byte and 16 GUID bytes. `at` is below the size here, so the subtraction cannot
      // wrap.
      if (bytes.size() - at < 17) {
        problem(fmt::format("{} at offset {} is cut off before its GUID ends", kOpcodeNames[opcode],
                            at));
        stopped = true;
        break;
      }
      op.guid = pei::GuidFromBytes(bytes.subspan(at + 1).first<16>());
      at += 17;
    } else {
      at += 1;
    }
    const bool dxe_only = opcode == format::kDepexBefore || opcode == format::kDepexAfter ||
                          opcode == format::kDepexSor;
    if (dxe_only && kind == DepexKind::Pei) {
      problem(
          fmt::format("{} has no meaning in a PEI dependency expression", kOpcodeNames[opcode]));
    }
    switch (opcode) {
    case format::kDepexBefore:
    case format::kDepexAfter:
      // Alone with END, or not at all.
      if (!read.ops.empty())
        problem(fmt::format("{} must be the only opcode", kOpcodeNames[opcode]));
      ++depth;
      break;
    case format::kDepexSor:
      if (!read.ops.empty())
        problem("SOR must be the first opcode");
      break;
    case format::kDepexPush:
    case format::kDepexTrue:
    case format::kDepexFalse:
      ++depth;
      break;
    case format::kDepexAnd:
    case format::kDepexOr:
      // Two values go and one comes back: PUSH PUSH AND END runs through depths 1, 2, 1 and END
      // finds one. With too few operands the depth stays as it is, which keeps the unsigned count
      // from wrapping.
      if (depth < 2)
        problem(
            fmt::format("{} needs two operands, the stack holds {}", kOpcodeNames[opcode], depth));
      else
        --depth;
      break;
    case format::kDepexNot:
      if (depth < 1)
        problem("NOT needs an operand, the stack is empty");
      break;
    case format::kDepexEnd:
      if (depth != 1)
        problem(fmt::format("END leaves {} values on the stack, not one", depth));
      ended = true;
      break;
    }
    read.ops.push_back(op);
  }
  // A read that stopped early has not seen the rest, so a missing END proves nothing there.
  if (!ended && !stopped)
    problem(bytes.empty() ? "empty expression" : "no END");
  if (more_problems != 0)
    read.problems.push_back(fmt::format("{} more problems", more_problems));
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
      const std::array<std::uint8_t, 16> guid = pei::GuidToBytes(*op.guid);
      bytes.insert(bytes.end(), guid.begin(), guid.end());
    }
  }
  return bytes;
}

} // namespace fv
