/*
 * Decodes guest bytes one instruction at a time through a single Capstone handle and a single
 * instruction buffer. Each decode overwrites that buffer, so a method takes what it needs before
 * the next one, and two threads must not share an object. When construction fails, ok() stays
 * false and the methods return an empty shape, false or a placeholder text without touching
 * Capstone.
 */
#include "Disassembler.h"

#include <algorithm>
#include <array>

namespace emu {

namespace {

constexpr std::array kStringInstructions = {
    X86_INS_INSB,  X86_INS_INSW,  X86_INS_INSD,  X86_INS_OUTSB, X86_INS_OUTSW, X86_INS_OUTSD,
    X86_INS_MOVSB, X86_INS_MOVSW, X86_INS_MOVSD, X86_INS_CMPSB, X86_INS_CMPSW, X86_INS_CMPSD,
    X86_INS_STOSB, X86_INS_STOSW, X86_INS_STOSD, X86_INS_LODSB, X86_INS_LODSW, X86_INS_LODSD,
    X86_INS_SCASB, X86_INS_SCASW, X86_INS_SCASD};

// The stores `insn` makes, in order: its memory operands written, or the
// stack slots a push, call or enter fills.
void AddStores(const cs_insn &insn, std::vector<BlockShape::Store> &stores) {
  const cs_x86 &x86 = insn.detail->x86;
  switch (insn.id) {
  case X86_INS_PUSH:
  case X86_INS_PUSHFD:
  case X86_INS_CALL:
  case X86_INS_ENTER:
    // A push with a memory operand reads that operand, so only the stack slot counts. The 0x66
    // prefix halves the slot: 66 50 (push ax) stores 2 bytes, 50 (push eax) stores 4.
    stores.push_back({insn.address, x86.prefix[2] == 0x66 ? 2u : 4u});
    return;
  case X86_INS_PUSHAL:
    stores.insert(stores.end(), 8, {insn.address, 4});
    return;
  default:
    break;
  }
  for (std::uint8_t i = 0; i < x86.op_count; ++i) {
    const cs_x86_op &op = x86.operands[i];
    // Masking keeps read-modify-write operands: in add [eax], ecx the access is read and write
    // together.
    if (op.type == X86_OP_MEM && (op.access & CS_AC_WRITE) != 0)
      stores.push_back({insn.address, op.size});
  }
}

} // namespace

Disassembler::Disassembler() {
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
    return;
  // The prefixes and opcode bytes, for RepeatedString.
  cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
  // Must follow the detail option: cs_malloc allocates the detail that AddStores and
  // RepeatedString read only when it is already on.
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
  // Runs before the loop because it decodes into the same instruction_.
  shape.repeated_string_first = RepeatedString(bytes);
  const std::uint8_t *code = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t at = address;
  while (size > 0) {
    // cs_disasm_iter moves `at` past the instruction, so its start is kept first.
    const std::uint64_t here = at;
    if (!cs_disasm_iter(handle_, &code, &size, &at, instruction_)) {
      // Undecodable bytes still take a step each: the engine faults on them.
      ++shape.instructions;
      shape.last = here;
      // A failed decode leaves `size` as it was, so going on would never end.
      break;
    }
    ++shape.instructions;
    shape.last = here;
    AddStores(*instruction_, shape.stores);
  }
  return shape;
}

bool Disassembler::RepeatedString(std::span<const std::uint8_t> bytes) {
  const std::uint8_t *code = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t at = 0;
  if (!ok() || !cs_disasm_iter(handle_, &code, &size, &at, instruction_))
    return false;
  const cs_x86 &x86 = instruction_->detail->x86;
  // The prefix alone does not decide: F3 A4 is rep movsb, but F3 90 is pause.
  const bool repeated = x86.prefix[0] == X86_PREFIX_REP || x86.prefix[0] == X86_PREFIX_REPNE;
  // MOVSD and CMPSD also name two-byte SSE instructions, whose F2 is part
  // of the opcode.
  return repeated && x86.opcode[0] != 0x0F &&
         std::find(kStringInstructions.begin(), kStringInstructions.end(), instruction_->id) !=
             kStringInstructions.end();
}

bool Disassembler::CallEndsAt(std::uint64_t address, std::span<const std::uint8_t> before) {
  if (!ok())
    return false;
  // A CALL is 2 (FF /2 through a register) to 7 bytes long.
  for (std::size_t length = 2; length <= before.size(); ++length) {
    const std::uint8_t *code = before.data() + before.size() - length;
    std::size_t size = length;
    std::uint64_t at = address - length;
    // The decode must use up all `length` bytes. For E8 and a 4-byte offset ending at 0x1005,
    // length 5 decodes from 0x1000 and leaves size 0.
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
