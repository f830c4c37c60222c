#include "HarnessLogDecode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "Guid.h"
#include "Hex.h"
#include "KnownGuids.h"
#include "PlatformTokens.h"
#include "Ppi/HashSource.h"
#include "StatusNames.h"

namespace ovmf {

namespace {

struct Line {
  std::string_view event;
  std::map<std::string_view, std::string_view> fields;
  std::string_view rest; // everything after the event
};

std::optional<Line> ParseLine(std::string_view text) {
  constexpr std::string_view kPrefix = "scp: ";
  if (!text.starts_with(kPrefix))
    return std::nullopt;
  text.remove_prefix(kPrefix.size());
  Line line;
  const std::size_t space = text.find(' ');
  line.event = text.substr(0, space);
  line.rest = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  std::string_view fields = line.rest;
  while (!fields.empty()) {
    const std::size_t end = fields.find(' ');
    const std::string_view field = fields.substr(0, end);
    if (const std::size_t eq = field.find('='); eq != std::string_view::npos)
      line.fields[field.substr(0, eq)] = field.substr(eq + 1);
    fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 1);
  }
  return line;
}

std::optional<std::uint32_t> Number(const Line &line, std::string_view key) {
  auto it = line.fields.find(key);
  if (it == line.fields.end())
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), value, 16);
  if (error != std::errc{} || end != it->second.data() + it->second.size())
    return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> Bytes(const Line &line, std::string_view key) {
  auto it = line.fields.find(key);
  if (it == line.fields.end() || it->second.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < it->second.size(); i += 2) {
    const int high = pei::HexDigitValue(it->second[i]);
    const int low = pei::HexDigitValue(it->second[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// A PCD write the harness logged, by its service's name.
std::optional<pei::PcdOp> Op(std::string_view name) {
  const std::optional<pei::Service> service = pei::ServiceNamed(name);
  if (!service || pei::Info(*service).table != pei::ServiceTable::Pcd)
    return std::nullopt;
  return service;
}

bool IsHashSourceGuid(const std::vector<std::uint8_t> &bytes) {
  const std::array<std::uint8_t, 16> want = pei::GuidToBytes(HASH_SOURCE_PPI_GUID);
  return std::equal(bytes.begin(), bytes.end(), want.begin(), want.end());
}

class Decoder {
public:
  void Take(const Line &line) {
    const std::string_view e = line.event;
    if (e == "harness") {
      run_.services = Number(line, "services");
    } else if (e == "loaded") {
      run_.load_base = Number(line, "base");
    } else if (e == "entry") {
      run_.dispatched = true;
    } else if (e == "write") {
      Write(line);
    } else if (e == "returned") {
      run_.report.status = Require(Number(line, "status"), line);
      run_.returned = true;
    } else if (e == "notify-registered") {
      if (auto guid = Bytes(line, "guid"); guid && IsHashSourceGuid(*guid))
        run_.report.notify_registered = true;
    } else if (e == "announced") {
      if (Number(line, "ppi") == 0u)
        run_.report.announced = true;
    } else if (e == "token") {
      Token(line);
    } else if (e == "pool-used") {
      metrics_.pool_bytes = Require(Number(line, "bytes"), line);
    } else if (e == "services-mismatch") {
      run_.report.violations.push_back(
          fmt::format("{} called with services table pointer {:#x}, not {:#x}",
                      line.fields.count("service") ? line.fields.at("service") : "?",
                      Require(Number(line, "got"), line), Require(Number(line, "want"), line)));
    } else if (e == "fault") {
      run_.report.violations.push_back(fmt::format("harness: {}", line.rest));
    } else if (e == "call") {
      Call(line);
    } else if (e == "end") {
      run_.ended = true;
    }
  }

  HarnessRun Finish() {
    metrics_.load_address = run_.load_base;
    metrics_.stack_measured = false;
    run_.report.metrics = metrics_;
    return std::move(run_);
  }

private:
  std::uint32_t Require(std::optional<std::uint32_t> value, const Line &line) {
    if (!value)
      Garbled(line);
    return value.value_or(0);
  }

  void Garbled(const Line &line) {
    run_.report.violations.push_back(
        fmt::format("harness log: a garbled '{}' line: {}", line.event, line.rest));
  }

  void Write(const Line &line) {
    auto op = Op(line.fields.count("op") ? line.fields.at("op") : "");
    auto phase = line.fields.count("phase") ? line.fields.at("phase") : "";
    auto token = Number(line, "token");
    auto status = Number(line, "status");
    if (!op || !token || !status || (phase != "entry" && phase != "notify"))
      return Garbled(line);

    pei::PcdCall call{
        phase == "entry" ? pei::Phase::Entry : pei::Phase::Notify, *token, *op, {}, 0, *status};
    if (*op == pei::PcdOp::SetPtr) {
      call.size_offered = Require(Number(line, "size"), line);
      if (line.fields.count("bytes")) {
        auto bytes = Bytes(line, "bytes");
        if (!bytes)
          return Garbled(line);
        call.value = std::move(*bytes);
      }
    } else {
      call.value = {static_cast<std::uint8_t>(Require(Number(line, "value"), line))};
      call.size_offered = 1;
    }
    run_.report.writes.push_back(std::move(call));
  }

  // A service call of the module as the real core answered it, for --trace.
  void Call(const Line &line) {
    const std::string_view service =
        line.fields.count("service") ? line.fields.at("service") : std::string_view("?");
    const auto status = Number(line, "status");
    const auto value = Number(line, "value");
    std::string what;
    if (auto guid = Bytes(line, "guid"); guid && guid->size() == sizeof(EFI_GUID)) {
      const EFI_GUID g = pei::GuidFromBytes(std::span<const std::uint8_t, 16>(guid->data(), 16));
      const auto name = pei::GuidName(g);
      what = name ? std::string(*name) : pei::FormatGuid(g);
    }
    if (value && service == "LocatePpi")
      what += fmt::format(", instance {}", *value);
    else if (value && service == "AllocatePool")
      what += fmt::format("{} bytes", *value);
    else if (value && service == "InstallPpi")
      what += fmt::format(", interface {:#x}", *value);
    const auto status_name = status ? pei::StatusName(*status) : std::nullopt;
    const std::string result =
        status_name ? std::string(*status_name) : fmt::format("{:#x}", status.value_or(0));
    const std::string_view phase =
        line.fields.count("phase") ? line.fields.at("phase") : std::string_view("?");
    run_.report.trace.push_back(pei::NoteEvent{
        fmt::format("{:<6} {}({}) = {}  [real core]", phase, service, what, result)});
  }

  void Token(const Line &line) {
    auto token = Number(line, "token");
    auto bytes = Bytes(line, "bytes");
    const pei::TokenSpec *entry = token ? pei::FindPlatformToken(*token) : nullptr;
    if (!bytes || entry == nullptr)
      return Garbled(line);
    run_.report.tokens[*token] = pei::TokenValue{entry->kind, std::move(*bytes)};
  }

  HarnessRun run_;
  pei::Metrics metrics_;
};

} // namespace

HarnessRun DecodeHarnessLog(std::string_view log) {
  Decoder decoder;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    // A last line without its end was cut off mid-write: not trusted.
    if (end == std::string_view::npos)
      break;
    if (auto line = ParseLine(log.substr(0, end)))
      decoder.Take(*line);
    log.remove_prefix(end + 1);
  }
  return decoder.Finish();
}

} // namespace ovmf
