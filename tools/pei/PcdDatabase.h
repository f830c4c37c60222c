// A typed dynamic PCD database with the platform's token table, behaving as
// a PI PCD service does, and logging every write call in order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AddressSpace.h"
#include "PiPei.h"
#include "PlatformTokens.h"
#include "Services.h"

namespace pei {

// A write is named by its service: Set8, SetBool or SetPtr of the PCD table.
using PcdOp = Service;
enum class Phase { Entry, Notify };

const char *PhaseName(Phase phase);

struct PcdCall {
  Phase phase;
  std::uint64_t token;
  PcdOp op;
  std::vector<std::uint8_t> value; // as the module offered it
  std::uint64_t size_offered;      // SetPtr only
  EFI_STATUS status;
};

struct TokenValue {
  TokenKind kind;
  std::vector<std::uint8_t> bytes;
};

class PcdDatabase {
public:
  explicit PcdDatabase(const std::vector<TokenSpec> &table = PlatformTokenTable());

  EFI_STATUS Set8(std::uint64_t token, std::uint8_t value);
  EFI_STATUS SetBool(std::uint64_t token, std::uint8_t value);
  EFI_STATUS SetPtr(AddressSpace &memory, std::uint64_t token, Address size_ptr, Address buffer);

  // Every write to `token` fails with `status` and is not applied.
  void ForceFailure(std::uint64_t token, EFI_STATUS status) { forced_[token] = status; }
  // A failing SetPtr on `token` leaves `size` in the caller's size (a
  // service may do so: it reports the token's maximum there).
  void ForceSizeOnFailure(std::uint64_t token, std::uint64_t size) { size_out_[token] = size; }

  void set_phase(Phase phase) { phase_ = phase; }
  const std::vector<PcdCall> &calls() const { return calls_; }
  // The log, handed over once the dispatch is done.
  std::vector<PcdCall> TakeCalls() { return std::exchange(calls_, {}); }
  // Final value of every token that a successful write changed.
  std::map<std::uint32_t, TokenValue> ChangedTokens() const;
  // The same, the values moved out: once the dispatch is done.
  std::map<std::uint32_t, TokenValue> TakeChangedTokens();

private:
  // A token's value matters only once a write changed it: until then it
  // holds nothing, so a database costs one allocation to set up.
  struct Token {
    TokenSpec spec;
    std::vector<std::uint8_t> value;
    bool changed = false;
  };
  EFI_STATUS SetByte(PcdOp op, std::uint64_t token, std::uint8_t value);
  Token *Find(std::uint64_t token);

  // Room for a dispatch's writes without growing the log call by call;
  // small enough for the allocator's fast path.
  static constexpr std::size_t kCallsReserved = 16;

  std::vector<Token> tokens_; // a platform's table is a handful of tokens
  std::map<std::uint64_t, EFI_STATUS> forced_;
  std::map<std::uint64_t, std::uint64_t> size_out_;
  std::vector<PcdCall> calls_;
  Phase phase_ = Phase::Entry;
};

} // namespace pei
