/*
 * Compares what the targets did and returns the first difference as a line of text. Judge first
 * checks each report alone, then holds the later targets against the first, then holds each one
 * against the oracle. Compare serves both of the last two steps; only the wanted side and the
 * words that introduce it change.
 */
#include "Judge.h"

#include <fmt/format.h>

#include "Hex.h"

namespace fuzz {

namespace {

std::string DescribeValue(pei::TokenKind kind, const std::vector<std::uint8_t> &bytes) {
  // Pointer values keep their length prefix even at one byte, so a one-byte buffer does not read
  // like a Uint8. A scalar of an unexpected length is shown the same way.
  if (kind == pei::TokenKind::Pointer || bytes.size() != 1)
    return fmt::format("[{}]{}", bytes.size(), pei::ToHex(bytes));
  // A Boolean byte other than 0 or 1 falls through to hex, so 2 prints as 0x02 and not as TRUE.
  if (kind == pei::TokenKind::Boolean && bytes[0] <= 1)
    return bytes[0] ? "TRUE" : "FALSE";
  return fmt::format("{:#04x}", bytes[0]);
}

// A recorded call carries its operation but no token kind, so the kind used for display is derived
// from the operation.
pei::TokenKind KindOfOp(pei::PcdOp op) {
  if (op == pei::PcdOp::Set8)
    return pei::TokenKind::Uint8;
  if (op == pei::PcdOp::SetBool)
    return pei::TokenKind::Boolean;
  return pei::TokenKind::Pointer;
}

bool SameWrite(const pei::PcdCall &a, const pei::PcdCall &b) {
  return a.phase == b.phase && a.token == b.token && a.op == b.op && a.value == b.value &&
         a.size_offered == b.size_offered && a.status == b.status;
}

// The first difference between two runs' observable outcome, or nothing.
std::optional<std::string> Compare(const std::vector<pei::PcdCall> &want_writes,
                                   const std::map<std::uint32_t, pei::TokenValue> &want_tokens,
                                   bool want_announced, bool want_notify, const pei::Report &got,
                                   const std::string &want_word) {
  const auto &writes = got.writes;
  // Runs to the longer of the two lists, so a missing write and an extra one both count as
  // differences. With three writes wanted and two made, i = 2 reports "write 3 is none" followed
  // by the wanted one.
  for (std::size_t i = 0; i < std::max(want_writes.size(), writes.size()); ++i) {
    if (i < want_writes.size() && i < writes.size() && SameWrite(want_writes[i], writes[i]))
      continue;
    const std::string want =
        i < want_writes.size() ? DescribeWrite(want_writes[i]) : std::string("no write");
    const std::string have = i < writes.size() ? DescribeWrite(writes[i]) : std::string("none");
    return fmt::format("write {} is {}, {} {}", i + 1, have, want_word, want);
  }
  for (const auto &[token, value] : want_tokens) {
    auto it = got.tokens.find(token);
    if (it == got.tokens.end())
      return fmt::format("token {} unchanged, {} {}", token, want_word,
                         DescribeValue(value.kind, value.bytes));
    // Only the bytes decide; the kinds just choose how each side is printed.
    if (it->second.bytes != value.bytes)
      return fmt::format("token {} = {}, {} {}", token,
                         DescribeValue(it->second.kind, it->second.bytes), want_word,
                         DescribeValue(value.kind, value.bytes));
  }
  // The loop above walks the wanted tokens only, so a token that changed when it should not have
  // is found here.
  for (const auto &[token, value] : got.tokens) {
    if (!want_tokens.count(token))
      return fmt::format("token {} = {}, {} unchanged", token,
                         DescribeValue(value.kind, value.bytes), want_word);
  }
  if (got.announced != want_announced)
    return fmt::format("announcement {}installed, {} {}", got.announced ? "" : "not ", want_word,
                       want_announced ? "installed" : "none");
  if (got.notify_registered != want_notify)
    return fmt::format("hash-source notification {}registered, {} {}",
                       got.notify_registered ? "" : "not ", want_word,
                       want_notify ? "registered" : "none");
  return std::nullopt;
}

} // namespace

std::string DescribeWrite(const pei::PcdCall &call) {
  std::string text = fmt::format("{} {} {}={}", pei::PhaseName(call.phase), pei::Info(call.op).name,
                                 call.token, DescribeValue(KindOfOp(call.op), call.value));
  // The offered size is printed only where it differs from the length already shown in brackets.
  if (call.op == pei::PcdOp::SetPtr && call.size_offered != call.value.size())
    text += fmt::format(" (size {})", call.size_offered);
  if (call.status != EFI_SUCCESS)
    text += fmt::format(" -> {:#x}", call.status);
  return text;
}

std::optional<std::string> Judge(const Expectation &expected,
                                 std::span<const Observation> observed) {
  // Runs before any comparison, so a broken rule or a wrong status is reported ahead of the
  // differences it may have caused. Past this loop every status equals the expected one, which is
  // why Compare doesn't look at it.
  for (const Observation &o : observed) {
    if (!o.report.violations.empty())
      return fmt::format("{}: {}", o.target, o.report.violations.front());
    if (o.report.status != expected.status)
      return fmt::format("{}: entry returned {:#x}, expected {:#x}", o.target, o.report.status,
                         expected.status);
  }
  // Targets against each other first: a difference there points at the
  // image or its engine rather than at the oracle's reading of the sequence.
  for (std::size_t i = 1; i < observed.size(); ++i) {
    const pei::Report &first = observed[0].report;
    // The first target takes the wanted side, so a line can read "emulated and host disagree: host
    // write 2 is none, emulated has ...". With a single target this loop does not run.
    if (auto d = Compare(first.writes, first.tokens, first.announced, first.notify_registered,
                         observed[i].report, observed[0].target + " has")) {
      return fmt::format("{} and {} disagree: {} {}", observed[0].target, observed[i].target,
                         observed[i].target, *d);
    }
  }
  for (const Observation &o : observed) {
    if (auto d = Compare(expected.writes, expected.tokens, expected.announced,
                         expected.notify_registered, o.report, "expected")) {
      return fmt::format("{}: {}", o.target, *d);
    }
    // Pool use is checked against the oracle alone, and only for a target whose report carries
    // metrics.
    if (o.report.metrics && o.report.metrics->pool_bytes != expected.pool_bytes)
      return fmt::format("{}: {} pool bytes taken, expected {}", o.target,
                         o.report.metrics->pool_bytes, expected.pool_bytes);
  }
  return std::nullopt;
}

} // namespace fuzz
