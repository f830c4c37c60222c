/*
 * Turns the report of one dispatch into an ordered JSON object, and cuts from such an object the
 * part on which targets must agree. ReportToJson adds the keys in the order they will print and
 * leaves each write, token, metric set and failure to a small builder. Trace events and their
 * decoded arguments are variants, so std::visit picks the matching overload of EventRecord or
 * ValueJson. The builders share no state: each takes its input by value or const reference and
 * returns a fresh value.
 */
#include "ReportJson.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "Guid.h"
#include "Hex.h"
#include "ReportText.h"
#include "StatusNames.h"
#include "TraceFields.h"

namespace scenario {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A byte other than 0 or 1 offered as a BOOLEAN stays a number, so that the
// fault shows instead of passing for TRUE.
OrderedJson Boolean(std::uint8_t value) {
  if (value <= 1)
    return value == 1;
  return value;
}

// The length decides first: anything but one byte becomes hex text, even for a BOOLEAN, so a value
// of the wrong size stays visible. A single byte 5 gives the number 5, and a single byte 1 gives
// true or 1 depending on the flag.
OrderedJson ByteValue(bool boolean, const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() != 1)
    return pei::ToHex(bytes);
  return boolean ? Boolean(bytes[0]) : OrderedJson(bytes[0]);
}

OrderedJson Write(const pei::PcdCall &call) {
  OrderedJson w;
  w["phase"] = pei::PhaseName(call.phase);
  w["token"] = call.token;
  w["op"] = pei::Info(call.op).name;
  // A pointer write is hex text at every length; ByteValue would turn a one-byte buffer into a
  // number.
  if (call.op == pei::PcdOp::SetPtr) {
    w["value"] = pei::ToHex(call.value);
    w["size"] = call.size_offered;
  } else {
    w["value"] = ByteValue(call.op == pei::PcdOp::SetBool, call.value);
  }
  w["status"] = call.status;
  return w;
}

OrderedJson Token(const pei::TokenValue &token) {
  // With no default case, a compiler that checks switches can point out a newly added kind. The
  // null below serves a value outside the enumerators.
  switch (token.kind) {
  case pei::TokenKind::Uint8:
    return ByteValue(false, token.bytes);
  case pei::TokenKind::Boolean:
    return ByteValue(true, token.bytes);
  case pei::TokenKind::Pointer:
    return pei::ToHex(token.bytes);
  }
  return nullptr;
}

OrderedJson Metrics(const std::optional<pei::Metrics> &metrics) {
  // No metrics at all gives null, whereas a single figure that was not taken merely loses its key
  // below.
  if (!metrics)
    return nullptr;
  OrderedJson m;
  // Absent, not null, where the target did not count (KVM without stepping).
  if (metrics->instructions)
    m["instructions"] = *metrics->instructions;
  // The byte count is a plain number, so this flag is what tells an unmeasured stack from one of
  // zero bytes.
  if (metrics->stack_measured)
    m["stack_bytes"] = metrics->stack_bytes;
  m["pool_bytes"] = metrics->pool_bytes;
  if (metrics->load_address)
    m["load_address"] = *metrics->load_address;
  if (metrics->relocated)
    m["relocated"] = *metrics->relocated;
  return m;
}

// {address, function, in, file, line}, without what is unknown.
OrderedJson Location(const pei::CodeLocation &l) {
  // The double braces matter: a list of pairs that each start with a string becomes an object,
  // here with one key.
  OrderedJson json = {{"address", HexText(l.address)}};
  if (!l.function.empty())
    json["function"] = l.function;
  // A symbol equal to the function adds nothing and is dropped, unless the code was inlined; then
  // it is kept even under the same name.
  if (!l.symbol.empty() && (l.inlined || l.symbol != l.function))
    json["in"] = l.symbol;
  // The line number goes with the file, since it means nothing without one.
  if (!l.file.empty()) {
    json["file"] = l.file;
    json["line"] = l.line;
  }
  return json;
}

OrderedJson Guid(const pei::arg::Guid &guid) {
  OrderedJson json = {{"guid", pei::FormatGuid(guid.guid)}};
  if (!guid.name.empty()) {
    json["name"] = guid.name;
    json["c_name"] = guid.c_name;
  }
  return json;
}

// std::visit needs an overload for each alternative and one common return type, which is why even
// the plain numbers and strings are returned as OrderedJson.
struct ValueJson {
  OrderedJson operator()(const pei::arg::Raw &v) const { return HexText(v.value); }
  OrderedJson operator()(const pei::arg::Null &) const { return nullptr; }
  OrderedJson operator()(const pei::arg::NotFilled &v) const { return {{"at", HexText(v.at)}}; }
  OrderedJson operator()(const pei::arg::ServicesPointer &v) const {
    // The platform's own table is shown by name and any other pointer by its value, so a wrong
    // table stands out in the trace.
    return v.the_platforms ? OrderedJson("PeiServices") : OrderedJson(HexText(v.value));
  }
  OrderedJson operator()(const pei::arg::Integer &v) const { return v.value; }
  OrderedJson operator()(const pei::arg::Boolean &v) const { return Boolean(v.value); }
  OrderedJson operator()(const pei::arg::Guid &v) const { return Guid(v); }
  OrderedJson operator()(const pei::arg::Interface &v) const { return v.name; }
  OrderedJson operator()(const pei::arg::Output &v) const {
    OrderedJson json = {{"at", HexText(v.at)}, {"out", HexText(v.value)}};
    if (!v.interface.empty())
      json["interface"] = v.interface;
    return json;
  }
  OrderedJson operator()(const pei::arg::Char16Name &v) const { return Char16Text(v.units); }
  OrderedJson operator()(const pei::arg::SizeInOut &v) const {
    return {{"in", v.in}, {"out", v.out}};
  }
  OrderedJson operator()(const pei::arg::Bytes &v) const { return BytesText(v); }
  OrderedJson operator()(const pei::arg::DescriptorList &v) const {
    OrderedJson entries = OrderedJson::array();
    for (const pei::arg::Descriptor &d : v.entries) {
      OrderedJson entry = {{"flags", DescriptorFlagsText(d.flags)}};
      // Where the GUID itself is not available, the address the descriptor gives for it is shown
      // instead.
      entry["guid"] = d.guid ? Guid(*d.guid) : OrderedJson(HexText(d.guid_at));
      // An entry gets either notify or ppi. A zero interface pointer becomes null rather than an
      // address.
      if (d.notify)
        entry["notify"] = Location(*d.notify);
      else
        entry["ppi"] = d.ppi == 0 ? OrderedJson(nullptr) : OrderedJson(HexText(d.ppi));
      entries.push_back(std::move(entry));
    }
    return entries;
  }
};

// Starts a trace record with its kind and phase; keys added later follow in order, so these two
// print first.
OrderedJson Phased(std::string_view kind, pei::Phase phase) {
  return {{"kind", kind}, {"phase", pei::PhaseName(phase)}};
}

struct EventRecord {
  OrderedJson operator()(const pei::ServiceCallEvent &call) const {
    const pei::ServiceInfo &info = pei::Info(call.service);
    OrderedJson r = Phased("service", call.phase);
    r["service"] = info.name;
    OrderedJson args = OrderedJson::object();
    // Decoded arguments are preferred. Without them the raw values are named from the service's
    // parameter table, bounded by both lengths: four raw values for a service of arity 2 give two
    // keys.
    if (!call.decoded.empty()) {
      for (const pei::DecodedArg &a : call.decoded)
        args[a.name] = std::visit(ValueJson{}, a.value);
    } else {
      for (std::size_t i = 0; i < call.args.size() && i < info.arity; ++i)
        args[std::string(info.params[i].name)] = call.args[i];
    }
    r["args"] = std::move(args);
    // A service that returns a plain value gets "value" as a number; the others get "status", by
    // name where one is known.
    if (info.result == pei::ResultKind::Value)
      r["value"] = call.result;
    else
      r["status"] = pei::StatusNameOrNumber(static_cast<EFI_STATUS>(call.result));
    if (call.caller)
      r["caller"] = Location(*call.caller);
    return r;
  }
  OrderedJson operator()(const pei::ImageCallEvent &call) const {
    OrderedJson r =
        Phased(call.kind == pei::ImageCallEvent::Kind::Entry ? "enter" : "callback", call.phase);
    r["function"] = Location(call.function);
    OrderedJson args = OrderedJson::object();
    for (const pei::ImageArgument &a : call.args)
      args[a.name] = ImageArgumentText(a);
    r["args"] = std::move(args);
    return r;
  }
  OrderedJson operator()(const pei::ImageReturnEvent &ret) const {
    OrderedJson r = Phased("return", ret.phase);
    r["function"] = Location(ret.function);
    r["status"] = pei::StatusNameOrNumber(ret.status);
    return r;
  }
  OrderedJson operator()(const pei::DidNotReturnEvent &d) const {
    OrderedJson r = Phased("did_not_return", d.phase);
    r["call"] = d.what.call;
    // "kind" already holds the kind of event in a trace record, so the kind of failure goes under
    // "fault" here, while DidNotReturn below can call it "kind".
    r["fault"] = d.what.kind;
    r["reason"] = d.what.reason;
    if (d.what.where)
      r["at"] = Location(*d.what.where);
    return r;
  }
  OrderedJson operator()(const pei::FlashReadEvent &read) const {
    OrderedJson r = Phased("flash_read", read.phase);
    r["address"] = HexText(read.address);
    r["width"] = read.width;
    r["value"] = read.value;
    if (!read.name.empty())
      r["name"] = read.name;
    if (read.caller)
      r["caller"] = Location(*read.caller);
    return r;
  }
  OrderedJson operator()(const pei::InstructionEvent &i) const {
    OrderedJson r = Phased("instruction", i.phase);
    // The location's keys are laid flat into the record instead of nested. Location yields neither
    // "kind" nor "phase", so nothing already set is overwritten.
    OrderedJson where = Location(i.where);
    for (auto &[key, value] : where.items())
      r[key] = std::move(value);
    r["text"] = i.text;
    return r;
  }
  // A note is the one record without a phase.
  OrderedJson operator()(const pei::NoteEvent &n) const {
    return {{"kind", "note"}, {"text", n.text}};
  }
};

// Service calls and what the target saw between them, in order.
OrderedJson TraceRecords(const pei::Report &report) {
  // Created as an array so that an empty trace prints as [] and not as null.
  OrderedJson records = OrderedJson::array();
  for (const pei::TraceEvent &event : report.trace)
    records.push_back(std::visit(EventRecord{}, event));
  return records;
}

OrderedJson DidNotReturn(const pei::DidNotReturn &d) {
  OrderedJson j = {{"call", d.call}, {"kind", d.kind}, {"reason", d.reason}};
  if (d.where)
    j["at"] = Location(*d.where);
  return j;
}

} // namespace

// The five keys that AgreedPart picks out are written unconditionally. The others depend on the
// options or on the report having something to say.
OrderedJson ReportToJson(const pei::Report &report, const ReportJsonOptions &options) {
  OrderedJson j;
  j["status"] = report.status;
  // Set before the loop so that a run without writes still carries an empty array; the tokens
  // object below is set up front for the same reason.
  j["writes"] = OrderedJson::array();
  for (const pei::PcdCall &call : report.writes)
    j["writes"].push_back(Write(call));
  j["tokens"] = OrderedJson::object();
  for (const auto &[number, token] : report.tokens)
    j["tokens"][std::to_string(number)] = Token(token);
  j["announced"] = report.announced;
  j["notify_registered"] = report.notify_registered;
  if (options.image_target)
    j["metrics"] = Metrics(report.metrics);
  // The host target polices no memory, but a misuse the model itself saw
  // (a wrong services table, a read outside the flash) must not go unseen.
  if (options.image_target || !report.violations.empty())
    j["violations"] = report.violations;
  // Left out when every call returned, so its mere presence signals a failure.
  if (!report.did_not_return.empty()) {
    j["did_not_return"] = OrderedJson::array();
    for (const pei::DidNotReturn &d : report.did_not_return)
      j["did_not_return"].push_back(DidNotReturn(d));
  }
  if (!report.unreal_keys.empty())
    j["unreal_keys"] = report.unreal_keys;
  if (options.trace)
    j["trace"] = TraceRecords(report);
  return j;
}

// The result follows the order of kAgreedReportKeys, whatever order the report has. A key the
// report lacks stays absent instead of becoming null.
OrderedJson AgreedPart(const OrderedJson &report) {
  OrderedJson part = OrderedJson::object();
  for (std::string_view key : kAgreedReportKeys) {
    if (auto it = report.find(key); it != report.end())
      part[std::string(key)] = *it;
  }
  return part;
}

} // namespace scenario
