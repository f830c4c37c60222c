#include "Disassembler.h"

#include "StringInstruction.h"

namespace emu {

Disassembler::Disassembler() {
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
    return;
  instruction_ = cs_malloc(handle_);
}

Disassembler::~Disassembler() {
  if (instruction_ != nullptr)
    cs_free(instruction_, 1);
  if (handle_ != 0)
    cs_close(&handle_);
}

BlockShape Disassembler::Shape(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  BlockShape shape;
  if (!ok())
    return shape;
  shape.repeated_string_first = IsRepeatedString(bytes);
  const std::uint8_t *code = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t at = address;
  while (size > 0) {
    const std::uint64_t here = at;
    if (!cs_disasm_iter(handle_, &code, &size, &at, instruction_)) {
      // Undecodable bytes still take a step each: the engine faults on them.
      ++shape.instructions;
      shape.last = here;
      break;
    }
    ++shape.instructions;
    shape.last = here;
  }
  return shape;
}

bool Disassembler::CallEndsAt(std::uint64_t address, std::span<const std::uint8_t> before) {
  if (!ok())
    return false;
  // A CALL is 2 (FF /2 through a register) to 7 bytes long.
  for (std::size_t length = 2; length <= before.size(); ++length) {
    const std::uint8_t *code = before.data() + before.size() - length;
    std::size_t size = length;
    std::uint64_t at = address - length;
    if (cs_disasm_iter(handle_, &code, &size, &at, instruction_) && size == 0 &&
        instruction_->id == X86_INS_CALL) {
      return true;
    }
  }
  return false;
}

std::string Disassembler::Text(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (!ok())
    return "(no disassembler)";
  const std::uint8_t *code = bytes.data();
  std::size_t size = bytes.size();
  if (!cs_disasm_iter(handle_, &code, &size, &address, instruction_))
    return "(bad)";
  std::string text = instruction_->mnemonic;
  if (instruction_->op_str[0] != '\0') {
    text += ' ';
    text += instruction_->op_str;
  }
  return text;
}

} // namespace emu
