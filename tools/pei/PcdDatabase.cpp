#include "PcdDatabase.h"

namespace pei {

const char *PhaseName(Phase phase) {
  return phase == Phase::Entry ? "entry" : "notify";
}

PcdDatabase::PcdDatabase(const std::vector<TokenSpec> &table) {
  tokens_.reserve(table.size());
  calls_.reserve(kCallsReserved);
  for (const TokenSpec &spec : table) {
    // A number listed twice takes its last entry.
    if (Token *t = Find(spec.number))
      t->spec = spec;
    else
      tokens_.push_back(Token{spec, {}, false});
  }
}

PcdDatabase::Token *PcdDatabase::Find(std::uint64_t token) {
  for (Token &t : tokens_) {
    if (t.spec.number == token)
      return &t;
  }
  return nullptr;
}

EFI_STATUS PcdDatabase::SetByte(PcdOp op, std::uint64_t token, std::uint8_t value) {
  PcdCall &call = calls_.emplace_back(PcdCall{phase_, token, op, {value}, 1, EFI_SUCCESS});
  Token *t = Find(token);
  if (auto f = forced_.find(token); f != forced_.end()) {
    call.status = f->second;
  } else if (t == nullptr) {
    // The real service leaves an unknown token undefined; the model refuses.
    call.status = EFI_NOT_FOUND;
  } else if (t->spec.kind == TokenKind::Pointer) {
    // 8-bit and boolean tokens are both one byte and take either write; a
    // pointer token's size differs, so the value is refused.
    call.status = EFI_INVALID_PARAMETER;
  } else {
    t->value.assign(1, value);
    t->changed = true;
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

  Token *found = Find(token);
  auto fail = [&](EFI_STATUS status) {
    if (auto s = size_out_.find(token); s != size_out_.end())
      memory.WritePointer(size_ptr, s->second);
    call.status = status;
    return status;
  };
  if (auto f = forced_.find(token); f != forced_.end())
    return fail(f->second);
  if (found == nullptr)
    return fail(EFI_NOT_FOUND);
  Token &t = *found;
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
  for (const Token &t : tokens_) {
    if (t.changed)
      out[t.spec.number] = TokenValue{t.spec.kind, t.value};
  }
  return out;
}

std::map<std::uint32_t, TokenValue> PcdDatabase::TakeChangedTokens() {
  std::map<std::uint32_t, TokenValue> out;
  for (Token &t : tokens_) {
    if (t.changed)
      out.emplace_hint(out.end(), t.spec.number, TokenValue{t.spec.kind, std::move(t.value)});
  }
  return out;
}

} // namespace pei
