#include "PcdDatabase.h"

namespace pei {

const char *PcdOpName(PcdOp op) {
  switch (op) {
  case PcdOp::Set8:
    return "Set8";
  case PcdOp::SetBool:
    return "SetBool";
  case PcdOp::SetPtr:
    return "SetPtr";
  }
  return "?";
}

const char *PhaseName(Phase phase) {
  return phase == Phase::Entry ? "entry" : "notify";
}

PcdDatabase::PcdDatabase(const std::vector<TokenSpec> &table) {
  for (const TokenSpec &spec : table) {
    tokens_[spec.number] = Token{spec, std::vector<std::uint8_t>(spec.max_size, 0), false};
  }
}

EFI_STATUS PcdDatabase::SetByte(PcdOp op, std::uint64_t token, std::uint8_t value) {
  PcdCall &call = calls_.emplace_back(PcdCall{phase_, token, op, {value}, 1, EFI_SUCCESS});
  auto it = tokens_.find(token);
  if (auto f = forced_.find(token); f != forced_.end()) {
    call.status = f->second;
  } else if (it == tokens_.end()) {
    // The real service leaves an unknown token undefined; the model refuses.
    call.status = EFI_NOT_FOUND;
  } else if (it->second.spec.kind == TokenKind::Pointer) {
    // 8-bit and boolean tokens are both one byte and take either write; a
    // pointer token's size differs, so the value is refused.
    call.status = EFI_INVALID_PARAMETER;
  } else {
    it->second.value.assign(1, value);
    it->second.changed = true;
  }
  return call.status;
}

EFI_STATUS PcdDatabase::Set8(std::uint64_t token, std::uint8_t value) {
  return SetByte(PcdOp::Set8, token, value);
}

EFI_STATUS PcdDatabase::SetBool(std::uint64_t token, std::uint8_t value) {
  return SetByte(PcdOp::SetBool, token, value);
}

EFI_STATUS PcdDatabase::SetPtr(AddressSpace &memory, std::uint64_t token, Address size_ptr,
                               Address buffer) {
  PcdCall &call = calls_.emplace_back(PcdCall{phase_, token, PcdOp::SetPtr, {}, 0, EFI_SUCCESS});
  auto size = size_ptr ? memory.ReadPointer(size_ptr) : std::nullopt;
  if (!size) {
    call.status = EFI_INVALID_PARAMETER;
    return call.status;
  }
  call.size_offered = *size;
  // Log what was offered, as far as it can be read; a size beyond any token
  // is not followed.
  if (*size <= 4096 && buffer != 0) {
    std::vector<std::uint8_t> bytes(*size);
    if (memory.Read(buffer, bytes))
      call.value = std::move(bytes);
  }

  auto it = tokens_.find(token);
  auto fail = [&](EFI_STATUS status) {
    if (auto s = size_out_.find(token); s != size_out_.end())
      memory.WritePointer(size_ptr, s->second);
    call.status = status;
    return status;
  };
  if (auto f = forced_.find(token); f != forced_.end())
    return fail(f->second);
  if (it == tokens_.end())
    return fail(EFI_NOT_FOUND);
  Token &t = it->second;
  // Undefined for a non-pointer token in the real service; refused here.
  if (t.spec.kind != TokenKind::Pointer)
    return fail(EFI_INVALID_PARAMETER);
  if (*size > t.spec.max_size) {
    memory.WritePointer(size_ptr, t.spec.max_size);
    call.status = EFI_INVALID_PARAMETER;
    return call.status;
  }
  if (*size > 0 && call.value.size() != *size)
    return fail(EFI_INVALID_PARAMETER);
  t.value = call.value;
  t.changed = true;
  return EFI_SUCCESS;
}

std::map<std::uint32_t, TokenValue> PcdDatabase::ChangedTokens() const {
  std::map<std::uint32_t, TokenValue> out;
  for (const auto &[number, t] : tokens_) {
    if (t.changed)
      out[static_cast<std::uint32_t>(number)] = TokenValue{t.spec.kind, t.value};
  }
  return out;
}

} // namespace pei
