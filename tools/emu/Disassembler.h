// IA-32 decoding with Capstone: how many instructions a translated block
// holds and the stores it makes (decoded once per block, then cached by the
// caller), whether an
// instruction is a repeated string instruction (engines see those once per
// iteration when they step but count them once when they translate),
// whether a CALL ends at an address, and the text of one instruction for
// traces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <capstone/capstone.h>

namespace emu {

struct BlockShape {
  std::uint32_t instructions = 0;
  std::uint64_t last = 0; // address of the last instruction
  // An engine runs each further iteration of a repeated string instruction
  // as a block of its own; those iterations are not further instructions.
  bool repeated_string_first = false;
  // The block's stores in the order it makes them, for engines that see a
  // store but not the instruction making it.
  struct Store {
    std::uint64_t instruction;
    unsigned size;
  };
  std::vector<Store> stores;
};

class Disassembler {
public:
  Disassembler();
  ~Disassembler();
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;

  bool ok() const { return instruction_ != nullptr; }

  BlockShape Shape(std::uint64_t address, std::span<const std::uint8_t> bytes);
  // Whether the instruction starting at `bytes` is INS, OUTS, MOVS, CMPS,
  // STOS, LODS or SCAS under a REP/REPNE prefix.
  bool RepeatedString(std::span<const std::uint8_t> bytes);
  // Whether the instruction that ends right at `address` is a CALL;
  // `before` holds the bytes just below `address`.
  bool CallEndsAt(std::uint64_t address, std::span<const std::uint8_t> before);
  // "push ebp", or "(bad)" when the bytes do not decode.
  std::string Text(std::uint64_t address, std::span<const std::uint8_t> bytes);

private:
  csh handle_ = 0;
  cs_insn *instruction_ = nullptr;
};

} // namespace emu
