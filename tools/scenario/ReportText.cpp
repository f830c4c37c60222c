#include "ReportText.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "CallDecoding.h"
#include "Hex.h"
#include "StatusNames.h"

namespace scenario {

namespace {

std::string BooleanText(std::uint8_t value) {
  if (value <= 1)
    return value ? "TRUE" : "FALSE";
  return fmt::format("{:#04x} (neither TRUE nor FALSE)", value);
}

std::string WriteValue(const pei::PcdCall &call) {
  if (call.op == pei::PcdOp::SetPtr) {
    return fmt::format("{} bytes: {}", call.size_offered, pei::ToHex(call.value));
  }
  if (call.value.size() != 1)
    return pei::ToHex(call.value);
  const std::uint8_t v = call.value[0];
  return call.op == pei::PcdOp::SetBool ? BooleanText(v) : fmt::format("{} ({:#04x})", v, v);
}

std::string TokenText(const pei::TokenValue &token) {
  if (token.kind == pei::TokenKind::Pointer || token.bytes.size() != 1)
    return pei::ToHex(token.bytes);
  return token.kind == pei::TokenKind::Boolean ? BooleanText(token.bytes[0])
                                               : fmt::format("{}", token.bytes[0]);
}

std::string Argument(const pei::ServiceParam &param, std::uint64_t value) {
  switch (param.kind) {
  case pei::ParamKind::Number:
  case pei::ParamKind::Token:
    return fmt::format("{}={}", param.name, value);
  default:
    return fmt::format("{}={:#x}", param.name, value);
  }
}

} // namespace

std::string StatusText(EFI_STATUS status) {
  if (auto name = pei::StatusName(status))
    return fmt::format("{:#010x} {}", status, *name);
  return fmt::format("{:#010x}", status);
}

std::string CallLine(const pei::ServiceCall &call) {
  const pei::ServiceInfo &info = pei::Info(call.service);
  std::vector<std::string> args;
  if (!call.decoded.empty()) {
    for (const pei::DecodedArg &a : call.decoded)
      args.push_back(a.name + (a.text.starts_with("->") ? " " : "=") + a.text);
  } else {
    for (std::size_t i = 0; i < call.args.size() && i < info.arity; ++i)
      args.push_back(Argument(info.params[i], call.args[i]));
  }
  std::string line = fmt::format("{:<6} {}({}) -> {}", pei::PhaseName(call.phase), call.name,
                                 fmt::join(args, ", "), pei::ResultText(info, call.result));
  if (call.caller)
    line += "  from " + pei::CodeLocationText(*call.caller);
  return line;
}

std::vector<std::string> TraceLines(const pei::Report &report) {
  std::vector<std::string> lines;
  // Instructions are grouped under the function and source line they
  // belong to, a label each time that changes.
  std::string label;
  auto note = report.trace.begin();
  auto notes_up_to = [&](std::size_t calls) {
    for (; note != report.trace.end() && note->after_calls <= calls; ++note) {
      const nlohmann::ordered_json &r = note->record;
      if (r.is_object() && r.value("kind", "") == "instruction") {
        std::string here = r.value("function", r.value("address", ""));
        if (r.contains("file"))
          here += fmt::format(" ({}:{})", r.value("file", ""), r.value("line", 0u));
        if (here != label) {
          label = here;
          lines.push_back(fmt::format("{:<6} {}:", r.value("phase", ""), label));
        }
        lines.push_back("  " + note->text);
        continue;
      }
      label.clear();
      lines.push_back(note->text);
    }
  };
  for (std::size_t n = 0; n < report.calls.size(); ++n) {
    notes_up_to(n);
    label.clear();
    lines.push_back(CallLine(report.calls[n]));
  }
  notes_up_to(report.calls.size());
  return lines;
}

std::string ReportToText(const pei::Report &report, bool trace) {
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  if (trace) {
    line("trace:");
    for (const std::string &call : TraceLines(report))
      line("  " + call);
    line("");
  }
  const bool entry_returned =
      std::none_of(report.did_not_return.begin(), report.did_not_return.end(),
                   [](const pei::DidNotReturn &d) { return d.call == "entry point"; });
  if (entry_returned)
    line(fmt::format("entry point returned {}", StatusText(report.status)));
  for (const pei::DidNotReturn &d : report.did_not_return) {
    line(fmt::format("{} did not return ({}): {}", d.call, d.kind, d.reason));
    if (d.where)
      line(fmt::format("  at {}", pei::CodeLocationText(*d.where)));
  }
  line("");
  if (report.writes.empty()) {
    line("PCD writes: none");
  } else {
    line("PCD writes, in order:");
    // The value goes last: a digest is wider than any column.
    constexpr std::string_view kRow = "  {:>3}  {:<6}  {:>5}  {:<7}  {:<30}  {}";
    line(fmt::format(kRow, "#", "phase", "token", "op", "status", "value"));
    for (std::size_t i = 0; i < report.writes.size(); ++i) {
      const pei::PcdCall &w = report.writes[i];
      line(fmt::format(kRow, i + 1, pei::PhaseName(w.phase), w.token, pei::Info(w.op).name,
                       StatusText(w.status), WriteValue(w)));
    }
  }
  line("");
  if (!report.tokens.empty()) {
    line("tokens changed, final values:");
    for (const auto &[number, token] : report.tokens) {
      line(fmt::format("  {:>5}  {}", number, TokenText(token)));
    }
    line("");
  }
  line(fmt::format("announcement PPI installed: {}", report.announced ? "yes" : "no"));
  line(fmt::format("notification on the hash source registered: {}",
                   report.notify_registered ? "yes" : "no"));
  if (!report.unreal_keys.empty()) {
    line(fmt::format("answers no real core or driver gives, forced by: {}",
                     fmt::join(report.unreal_keys, ", ")));
  }
  if (report.metrics) {
    const pei::Metrics &m = *report.metrics;
    if (m.load_address) {
      line(fmt::format("loaded by the core at {:#010x}, pool taken: {} bytes", *m.load_address,
                       m.pool_bytes));
    } else {
      line(fmt::format("instructions: {}, deepest stack: {} bytes, pool taken: {} bytes",
                       m.instructions ? std::to_string(*m.instructions) : "not counted",
                       m.stack_bytes, m.pool_bytes));
    }
  }
  if (report.violations.empty()) {
    if (report.metrics)
      line("violations: none");
  } else {
    line(fmt::format("violations ({}):", report.violations.size()));
    for (const std::string &v : report.violations)
      line("  " + v);
  }
  return out;
}

} // namespace scenario
