#include "ReportJson.h"

#include <fmt/format.h>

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
  w["op"] = pei::PcdOpName(call.op);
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
  return m;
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
  if (options.trace)
    j["trace"] = TraceLines(report);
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
