/*
 * Turns the report of a finished run, and the events of its trace, into plain text. ReportToText
 * assembles the whole: the trace if asked for, the entry point's outcome, the table of PCD writes,
 * the final token values, then closing facts such as metrics and violations. A trace event passes
 * through two variant visitors: EventText hands it to EventLine, which lays out the line and gives
 * decoded service arguments to ValueText. Small helpers keep one spelling for booleans, GUIDs and
 * code locations across the output. Nothing here changes the report or keeps state between calls.
 */
#include "ReportText.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Guid.h"
#include "Hex.h"
#include "StatusNames.h"
#include "TraceFields.h"

namespace scenario {

namespace {

// Takes the raw byte rather than a bool, so that a stored value other than 0 or 1 stays visible: 2
// gives "0x02 (neither TRUE nor FALSE)".
std::string BooleanText(std::uint8_t value) {
  if (value <= 1)
    return value ? "TRUE" : "FALSE";
  return fmt::format("{:#04x} (neither TRUE nor FALSE)", value);
}

std::string WriteValue(const pei::PcdCall &call) {
  // The count printed is size_offered, the call's own figure, not value.size(); the two are not
  // compared here.
  if (call.op == pei::PcdOp::SetPtr) {
    return fmt::format("{} bytes: {}", call.size_offered, pei::ToHex(call.value));
  }
  // Wider values, and empty ones, have no single number to show and go out as hex. Past this point
  // value[0] exists.
  if (call.value.size() != 1)
    return pei::ToHex(call.value);
  const std::uint8_t v = call.value[0];
  // A byte appears in both bases: 26 reads "26 (0x1a)". The width of 4 counts the "0x".
  return call.op == pei::PcdOp::SetBool ? BooleanText(v) : fmt::format("{} ({:#04x})", v, v);
}

std::string TokenText(const pei::TokenValue &token) {
  // The kind is tested before the size, so that a pointer token holding a single byte still prints
  // as hex and not as a number.
  if (token.kind == pei::TokenKind::Pointer || token.bytes.size() != 1)
    return pei::ToHex(token.bytes);
  return token.kind == pei::TokenKind::Boolean ? BooleanText(token.bytes[0])
                                               : fmt::format("{}", token.bytes[0]);
}

// EventLine uses this for calls that carry no decoded arguments. Numbers and tokens read in
// decimal, as tokens do in the write table; other kinds print in hex.
std::string Argument(const pei::ServiceParam &param, std::uint64_t value) {
  switch (param.kind) {
  case pei::ParamKind::Number:
  case pei::ParamKind::Token:
    return fmt::format("{}={}", param.name, value);
  default:
    return fmt::format("{}={:#x}", param.name, value);
  }
}

std::string GuidText(const pei::arg::Guid &guid) {
  const std::string text = pei::FormatGuid(guid.guid);
  // fmt takes a doubled brace as a literal one, so "{{{}}}" prints the GUID inside a single pair
  // of braces.
  return guid.name.empty() ? fmt::format("{{{}}}", text)
                           : fmt::format("{} {{{}}}", guid.name, text);
}

std::string DescriptorText(const pei::arg::Descriptor &d) {
  std::string text = DescriptorFlagsText(d.flags);
  // Without a decoded GUID the address guid_at stands in for it.
  text += d.guid ? " " + GuidText(*d.guid) : fmt::format(" guid={:#x}", d.guid_at);
  // A notify location takes precedence: when it is set, d.ppi is not printed.
  if (d.notify)
    text += " notify=" + CodeLocationText(*d.notify);
  else
    text += d.ppi == 0 ? " ppi=NULL" : fmt::format(" ppi={:#x}", d.ppi);
  return text;
}

// Visitor for one decoded argument. std::visit needs a matching overload for each alternative of
// the variant, so a new alternative without one fails to compile.
struct ValueText {
  std::string operator()(const pei::arg::Raw &v) const { return HexText(v.value); }
  std::string operator()(const pei::arg::Null &) const { return "NULL"; }
  std::string operator()(const pei::arg::NotFilled &v) const {
    return fmt::format("{:#x} (not filled)", v.at);
  }
  std::string operator()(const pei::arg::ServicesPointer &v) const {
    return v.the_platforms
               ? "PeiServices"
               : fmt::format("{:#x} (not the platform's services table pointer)", v.value);
  }
  std::string operator()(const pei::arg::Integer &v) const {
    switch (v.form) {
    case pei::arg::Integer::Form::Decimal:
      return std::to_string(v.value);
    case pei::arg::Integer::Form::Hex:
      return HexText(v.value);
    // Byte leaves the switch for the shared return below, which gives both bases: 10 reads "10
    // (0x0a)".
    case pei::arg::Integer::Form::Byte:
      break;
    }
    return fmt::format("{} ({:#04x})", v.value, v.value);
  }
  std::string operator()(const pei::arg::Boolean &v) const { return BooleanText(v.value); }
  std::string operator()(const pei::arg::Guid &v) const { return GuidText(v); }
  std::string operator()(const pei::arg::Interface &v) const { return v.name; }
  std::string operator()(const pei::arg::Output &v) const {
    // The arrow comes from here and the space before it from EventLine, so the two have to change
    // together.
    std::string text = fmt::format("-> {:#x}", v.value);
    if (!v.interface.empty())
      text += " (" + v.interface + ")";
    return text;
  }
  std::string operator()(const pei::arg::Char16Name &v) const {
    // The ellipsis sits outside the quotes, so dots that belong to the name are not mistaken for a
    // cut.
    return fmt::format("\"{}\"{}", Char16Text(v.units), v.cut ? "..." : "");
  }
  std::string operator()(const pei::arg::SizeInOut &v) const {
    return fmt::format("{} -> {}", v.in, v.out);
  }
  std::string operator()(const pei::arg::Bytes &v) const { return BytesText(v); }
  std::string operator()(const pei::arg::DescriptorList &v) const {
    std::vector<std::string> texts;
    for (const pei::arg::Descriptor &d : v.entries)
      texts.push_back(DescriptorText(d));
    // Entries decoded before the unreadable address stay in the list, and the address follows them
    // as the last item.
    if (v.unreadable_at)
      texts.push_back(fmt::format("unreadable at {:#x}", *v.unreadable_at));
    return fmt::format("[{}]", fmt::join(texts, "; "));
  }
};

// A service marked Value returns a plain number; looking that up as a status could give it a
// misleading name.
std::string ResultText(const pei::ServiceInfo &info, std::uint64_t result) {
  if (info.result == pei::ResultKind::Value)
    return HexText(result);
  return pei::StatusNameOrNumber(static_cast<EFI_STATUS>(result));
}

std::string Phased(pei::Phase phase, std::string_view text) {
  // Pads the phase to six columns but does not cut it, so a longer name pushes the text to the
  // right.
  return fmt::format("{:<6} {}", pei::PhaseName(phase), text);
}

struct EventLine {
  std::string operator()(const pei::ServiceCallEvent &call) const {
    const pei::ServiceInfo &info = pei::Info(call.service);
    std::vector<std::string> args;
    if (!call.decoded.empty()) {
      for (const pei::DecodedArg &a : call.decoded) {
        // "ppi -> 0x131200": what the service stored reads as an arrow.
        const bool stored = std::holds_alternative<pei::arg::Output>(a.value);
        args.push_back(a.name + (stored ? " " : "=") + std::visit(ValueText{}, a.value));
      }
    } else {
      // The raw fallback pairs args[i] with params[i] and stops at whichever ends first, the
      // recorded arguments or the service's arity.
      for (std::size_t i = 0; i < call.args.size() && i < info.arity; ++i)
        args.push_back(Argument(info.params[i], call.args[i]));
    }
    std::string line = fmt::format("{:<6} {}({}) -> {}", pei::PhaseName(call.phase), info.name,
                                   fmt::join(args, ", "), ResultText(info, call.result));
    if (call.caller)
      line += "  from " + CodeLocationText(*call.caller);
    return line;
  }
  std::string operator()(const pei::ImageCallEvent &call) const {
    std::vector<std::string> texts;
    for (const pei::ImageArgument &a : call.args) {
      const std::string value = ImageArgumentText(a);
      // Where the text is the argument's own name, "name=name" would add nothing, so it is printed
      // once.
      texts.push_back(value == a.name ? value : fmt::format("{}={}", a.name, value));
    }
    const pei::CodeLocation &f = call.function;
    const std::string at = f.file.empty() ? "" : fmt::format("  at {}:{}", f.file, f.line);
    return Phased(call.phase,
                  fmt::format("{} {}({}){}",
                              call.kind == pei::ImageCallEvent::Kind::Entry ? "call" : "callback",
                              FunctionText(f), fmt::join(texts, ", "), at));
  }
  std::string operator()(const pei::ImageReturnEvent &r) const {
    return Phased(r.phase, fmt::format("{} returned {}", FunctionText(r.function),
                                       pei::StatusNameOrNumber(r.status)));
  }
  std::string operator()(const pei::DidNotReturnEvent &d) const {
    const pei::DidNotReturn &w = d.what;
    return Phased(d.phase, fmt::format("{} did not return: {}{}", w.call, w.reason,
                                       w.where ? " at " + CodeLocationText(*w.where) : ""));
  }
  std::string operator()(const pei::FlashReadEvent &r) const {
    // r.width is in bits. The last argument feeds the inner {} and sets the padded width: two for
    // "0x" plus one digit per four bits. A 32-bit read gives 2 + 32 / 4 = 10, so the value 5
    // prints as 0x00000005.
    std::string line =
        fmt::format("flash read{} {:#x} -> {:#0{}x}", r.width, r.address, r.value, 2 + r.width / 4);
    if (!r.name.empty())
      line += "  (" + r.name + ")";
    if (r.caller)
      line += "  from " + CodeLocationText(*r.caller);
    return Phased(r.phase, line);
  }
  std::string operator()(const pei::InstructionEvent &i) const {
    std::string text = fmt::format("{:#010x}: {}", i.where.address, i.text);
    for (const pei::OperandName &name : i.operands) {
      text += "  ; ";
      text += std::holds_alternative<std::string>(name)
                  ? std::get<std::string>(name)
                  : CodeLocationText(std::get<pei::CodeLocation>(name));
    }
    return Phased(i.phase, text);
  }
  // A note goes out as it stands, without the phase column.
  std::string operator()(const pei::NoteEvent &n) const { return n.text; }
};

} // namespace

std::string StatusText(EFI_STATUS status) {
  if (auto name = pei::StatusName(status))
    return fmt::format("{:#010x} {}", status, *name);
  return fmt::format("{:#010x}", status);
}

std::string CodeLocationText(const pei::CodeLocation &l) {
  if (l.function.empty() && l.symbol.empty())
    return HexText(l.address);
  // For inlined code the inlined function comes first and the symbol second, as in "A in B+0x1a";
  // the offset stays with the symbol.
  std::string text = l.inlined ? fmt::format("{} in {}+{:#x}", l.function, l.symbol, l.offset)
                               : fmt::format("{}+{:#x}", l.symbol, l.offset);
  if (!l.file.empty())
    text += fmt::format(" ({}:{})", l.file, l.line);
  return text;
}

std::string EventText(const pei::TraceEvent &event) {
  return std::visit(EventLine{}, event);
}

std::vector<std::string> TraceLines(const pei::Report &report) {
  std::vector<std::string> lines;
  // Instructions are grouped under the function and source line they
  // belong to, a label each time that changes.
  std::string label;
  for (const pei::TraceEvent &event : report.trace) {
    if (const auto *i = std::get_if<pei::InstructionEvent>(&event)) {
      std::string here = FunctionText(i->where);
      if (!i->where.file.empty())
        here += fmt::format(" ({}:{})", i->where.file, i->where.line);
      // The label includes file and line, so moving to another source line of the same function
      // opens a new group. A change of phase alone does not.
      if (here != label) {
        label = here;
        lines.push_back(Phased(i->phase, label + ":"));
      }
      lines.push_back("  " + EventText(event));
      continue;
    }
    // Forgetting the label makes the next instruction print it again even if it continues at the
    // same place; otherwise it would seem to belong to the event just written.
    label.clear();
    lines.push_back(EventText(event));
  }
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
  // The match is on the exact text "entry point", which whatever fills did_not_return has to use.
  // An empty list counts as returned. If the entry point did not return, report.status is left
  // out, and the loop below gives the reason instead.
  const bool entry_returned =
      std::none_of(report.did_not_return.begin(), report.did_not_return.end(),
                   [](const pei::DidNotReturn &d) { return d.call == "entry point"; });
  if (entry_returned)
    line(fmt::format("entry point returned {}", StatusText(report.status)));
  for (const pei::DidNotReturn &d : report.did_not_return) {
    line(fmt::format("{} did not return ({}): {}", d.call, d.kind, d.reason));
    if (d.where)
      line(fmt::format("  at {}", CodeLocationText(*d.where)));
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
    // With a load address the line leaves out instruction count and stack depth and gives just the
    // address and the pool taken.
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
    // Without metrics the report stays silent instead of claiming there were none; violations that
    // do exist are listed either way.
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
