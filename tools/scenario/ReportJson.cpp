#include "ReportJson.h"

#include <fmt/format.h>

#include "CallDecoding.h"
#include "Hex.h"
#include "ReportText.h"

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
  if (!metrics)
    return nullptr;
  OrderedJson m;
  // Absent, not null, where the target did not count (KVM without stepping).
  if (metrics->instructions)
    m["instructions"] = *metrics->instructions;
  if (metrics->stack_measured)
    m["stack_bytes"] = metrics->stack_bytes;
  m["pool_bytes"] = metrics->pool_bytes;
  if (metrics->load_address)
    m["load_address"] = *metrics->load_address;
  if (metrics->relocated)
    m["relocated"] = *metrics->relocated;
  return m;
}

OrderedJson CallRecord(const pei::ServiceCall &call) {
  const pei::ServiceInfo &info = pei::Info(call.service);
  OrderedJson r;
  r["kind"] = "service";
  r["phase"] = pei::PhaseName(call.phase);
  r["service"] = call.name;
  OrderedJson args = OrderedJson::object();
  if (!call.decoded.empty()) {
    for (const pei::DecodedArg &a : call.decoded)
      args[a.name] = a.json;
  } else {
    for (std::size_t i = 0; i < call.args.size() && i < info.arity; ++i)
      args[std::string(info.params[i].name)] = call.args[i];
  }
  r["args"] = args;
  r[info.result == pei::ResultKind::Value ? "value" : "status"] =
      pei::ResultJson(info, call.result);
  if (call.caller)
    r["caller"] = pei::CodeLocationJson(*call.caller);
  return r;
}

// Service calls and what the target saw between them, in order.
OrderedJson TraceRecords(const pei::Report &report) {
  OrderedJson records = OrderedJson::array();
  auto note = report.trace.begin();
  auto notes_up_to = [&](std::size_t calls) {
    for (; note != report.trace.end() && note->after_calls <= calls; ++note) {
      if (note->record.is_object())
        records.push_back(note->record);
      else
        records.push_back({{"kind", "note"}, {"text", note->text}});
    }
  };
  for (std::size_t n = 0; n < report.calls.size(); ++n) {
    notes_up_to(n);
    records.push_back(CallRecord(report.calls[n]));
  }
  notes_up_to(report.calls.size());
  return records;
}

OrderedJson DidNotReturn(const pei::DidNotReturn &d) {
  OrderedJson j = {{"call", d.call}, {"kind", d.kind}, {"reason", d.reason}};
  if (d.where)
    j["at"] = pei::CodeLocationJson(*d.where);
  return j;
}

} // namespace

OrderedJson ReportToJson(const pei::Report &report, const ReportJsonOptions &options) {
  OrderedJson j;
  j["status"] = report.status;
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

OrderedJson AgreedPart(const OrderedJson &report) {
  OrderedJson part = OrderedJson::object();
  for (std::string_view key : kAgreedReportKeys) {
    if (auto it = report.find(key); it != report.end())
      part[std::string(key)] = *it;
  }
  return part;
}

} // namespace scenario
