/*
 * Rebuilds a run of the module from the text log the harness printed: its status, PCD writes,
 * violations and, on request, a trace of its service calls. Complete lines are split into an event
 * and key=value fields, then fed in order to a Decoder that gathers the result. Order carries
 * meaning: load and entry lines give the addresses later calls are named by, and memory lines
 * belong to the call line that follows them. Lines a handler rejects become violations, and
 * decoding goes on.
 */
#include "HarnessLogDecode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "CallDecoding.h"
#include "Guid.h"
#include "Hex.h"
#include "KnownGuids.h"
#include "LoggedMemory.h"
#include "PlatformTokens.h"
#include "Ppi/HashSource.h"
#include "StatusNames.h"

namespace ovmf {

namespace {

// The views point into the log text, so a Line must not outlive it.
struct Line {
  std::string_view event;
  std::map<std::string_view, std::string_view> fields;
  std::string_view rest; // everything after the event
};

// Lines without the prefix give no value and are skipped by the caller. "scp: token token=10
// bytes=AB" gives the event "token" and two fields. A word without '=' stays visible in rest only,
// a repeated key keeps its last value, and a field splits at its first '='.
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

// Reads bare hexadecimal, so "10" is 16. The whole value must parse: "0x10" stops at the x and is
// refused, as are an empty value and one beyond 32 bits.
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

// Two digits make a byte, high half first: "1234" gives 0x12, 0x34. An odd length or a bad digit
// refuses the whole value, while an empty value is a valid empty vector, distinct from a missing
// field.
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
  // This form of std::equal compares the lengths too, so a field that is not 16 bytes long never
  // matches.
  return std::equal(bytes.begin(), bytes.end(), want.begin(), want.end());
}

// "a,b,c": hexadecimal numbers, as many as `count`.
std::optional<std::vector<std::uint64_t>> Numbers(const Line &line, std::string_view key,
                                                  unsigned count) {
  auto it = line.fields.find(key);
  if (it == line.fields.end())
    return std::nullopt;
  std::vector<std::uint64_t> values;
  std::string_view rest = it->second;
  // Allows one item more than count to be read, so a list that is too long fails the final
  // comparison without being read to its end.
  while (!rest.empty() && values.size() <= count) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value, 16);
    if (item.empty() || error != std::errc{} || end != item.data() + item.size())
      return std::nullopt;
    values.push_back(value);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // A trailing comma, as in "1,2,", leaves nothing to parse and would otherwise pass as two
    // numbers.
    if (comma != std::string_view::npos && rest.empty())
      return std::nullopt;
  }
  if (values.size() != count)
    return std::nullopt;
  return values;
}

// Deeper than any notification chain the module's own calls can make.
constexpr std::uint32_t kMaxDepth = 64;

// Collects state across lines: pass them to Take in log order, then call Finish once. The options
// are held by reference and must outlive the decoder.
class Decoder {
public:
  explicit Decoder(const HarnessDecodeOptions &options) : options_(options) {}

  // Dispatches on the event name; an event not listed here is ignored without a violation.
  void Take(const Line &line) {
    const std::string_view e = line.event;
    if (e == "harness") {
      run_.services = Number(line, "services");
    } else if (e == "loaded") {
      run_.load_base = Number(line, "base");
      load_size_ = Number(line, "size").value_or(0);
      entry_ = Number(line, "entry").value_or(0);
    } else if (e == "entry") {
      run_.dispatched = true;
      module_services_ = Number(line, "services").value_or(0);
      if (options_.trace_calls)
        EntryCalled(Number(line, "handle").value_or(0));
    } else if (e == "write") {
      Write(line);
    } else if (e == "returned") {
      // An unreadable status is recorded as a violation and stands as 0, yet the run still counts
      // as returned.
      run_.report.status = Require(Number(line, "status"), line);
      run_.returned = true;
      if (options_.trace_calls)
        run_.report.trace.push_back(
            pei::ImageReturnEvent{pei::Phase::Entry, EntryFunction(), run_.report.status});
    } else if (e == "notify-registered") {
      if (auto guid = Bytes(line, "guid"); guid && IsHashSourceGuid(*guid))
        run_.report.notify_registered = true;
    } else if (e == "announced") {
      // Comparing an optional with a number is false when the optional is empty, so a missing or
      // garbled field does not count as an announcement.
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
    } else if (e == "before" || e == "after") {
      // Snapshots pile up in these two stores until the next call line takes them.
      Memory(line, e == "before" ? before_ : after_);
    } else if (e == "call") {
      Call(line);
    } else if (e == "untraced") {
      Untraced(line);
    } else if (e == "end") {
      run_.ended = true;
    }
  }

  // Ends the decoding and moves the result out, so the decoder must not be used afterwards. The
  // loop starts at depth 1 because calls at depth 0 went straight into the trace.
  HarnessRun Finish() {
    // Calls inside one that never returned: in the order they were made.
    for (std::size_t depth = 1; depth < nested_.size(); ++depth) {
      for (pei::TraceEvent &inner : nested_[depth])
        run_.report.trace.push_back(std::move(inner));
    }
    metrics_.load_address = run_.load_base;
    // Take handles no event that reports stack use, so the figure is marked as not measured.
    metrics_.stack_measured = false;
    run_.report.metrics = metrics_;
    return std::move(run_);
  }

private:
  // For fields whose loss need not discard the line: the violation is recorded and 0 stands in.
  // Callers that cannot go on without a field call Garbled and return instead.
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
    // All four fields are checked before they are used below; a phase other than the two known
    // ones is refused, not mapped to a default.
    if (!op || !token || !status || (phase != "entry" && phase != "notify"))
      return Garbled(line);

    pei::PcdCall call{
        phase == "entry" ? pei::Phase::Entry : pei::Phase::Notify, *token, *op, {}, 0, *status};
    // A pointer write logs its size apart from its bytes, and the bytes may be absent, which
    // leaves the value empty. Other writes carry a single number of which the low byte is kept, so
    // the offered size is 1.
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

  void Memory(const Line &line, LoggedMemory &memory) {
    const auto at = Number(line, "at");
    auto bytes = Bytes(line, "bytes");
    if (!at || !bytes)
      return Garbled(line);
    memory.Add(*at, std::move(*bytes));
  }

  // A service call of the module as the real core (or the harness standing
  // in for the platform) answered it, decoded from the memory logged with
  // it by the model's own decoder.
  void Call(const Line &line) {
    // Both stores are emptied before any return below, so the memory of a rejected or untraced
    // call cannot be attributed to the next one.
    LoggedMemory before = std::exchange(before_, {});
    LoggedMemory after = std::exchange(after_, {});
    const auto name = line.fields.find("service");
    const pei::ServiceInfo *known = nullptr;
    if (name != line.fields.end()) {
      if (const std::optional<pei::Service> service = pei::ServiceNamed(name->second))
        known = &pei::Info(*service);
    }
    if (known == nullptr)
      return Garbled(line);
    const pei::ServiceInfo &info = *known;
    const auto phase = line.fields.find("phase");
    const auto from = Number(line, "from");
    const auto result = Number(line, "result");
    // The list must have exactly as many items as the service has parameters; Learn relies on this
    // when it indexes the arguments.
    const auto args = Numbers(line, "args", info.arity);
    // A missing depth means an outermost call. One that is present but unreadable becomes the
    // largest number and so fails the limit below, which also keeps Place from growing its table
    // without bound.
    const std::uint32_t depth =
        line.fields.count("depth") ? Number(line, "depth").value_or(~0u) : 0;
    if (!from || !result || !args || phase == line.fields.end() ||
        (phase->second != "entry" && phase->second != "notify") || depth > kMaxDepth)
      return Garbled(line);
    // Comes after the checks, so garbled call lines are reported even when tracing is off.
    if (!options_.trace_calls)
      return;
    const pei::CodeNamer namer = [this](pei::Address a) { return NameCode(a); };
    pei::DecodeContext context{&before, module_services_, &known_, &namer};
    // Inputs are read from the memory as it was before the call; the context then switches to the
    // memory after it, from which outputs are decoded.
    const auto in = pei::ReadInValues(info, *args, context);
    context.memory = &after;
    // Runs before the arguments are decoded, so an interface is already known by name in the very
    // call that located it.
    Learn(info.service, *args, *result, after);
    pei::ServiceCallEvent call;
    call.phase = phase->second == "entry" ? pei::Phase::Entry : pei::Phase::Notify;
    call.service = info.service;
    call.args = *args;
    call.result = *result;
    call.decoded = pei::DecodeArguments(info, *args, in, *result, context);
    call.caller = pei::CallerLocation(namer, *from);
    Place(std::move(call), depth);
  }

  // A call the module made from a callback that another of its calls fired
  // was logged first, one level deeper; it goes after that call, as the
  // model records it.
  void Place(pei::ServiceCallEvent call, std::uint32_t depth) {
    // Both this depth and the next are accessed, so depth 0 needs two slots. Resizing must come
    // before the reference is taken, since it can move the vectors.
    if (nested_.size() < depth + 2)
      nested_.resize(depth + 2);
    std::vector<pei::TraceEvent> &into = depth == 0 ? run_.report.trace : nested_[depth];
    into.push_back(std::move(call));
    // Calls logged at depths 2, 1, 0 end up in the trace as 0, 1, 2: each call gathers the
    // finished list one level below, and the exchange leaves that level empty for the next call.
    for (pei::TraceEvent &inner : std::exchange(nested_[depth + 1], {}))
      into.push_back(std::move(inner));
  }

  // The core's call of the entry point, as the harness handed it on; the
  // core calls notifications directly, so they have no such event.
  void EntryCalled(std::uint32_t handle) {
    pei::ImageCallEvent call{
        pei::Phase::Entry, pei::ImageCallEvent::Kind::Entry, EntryFunction(), {}};
    call.args.push_back({"FileHandle", handle, handle == 0 ? "NULL" : ""});
    call.args.push_back({"PeiServices", module_services_, "PeiServices"});
    run_.report.trace.push_back(std::move(call));
  }

  // Falls back to the bare load-time address when the entry point cannot be named, so the trace
  // events have a location either way.
  pei::CodeLocation EntryFunction() const {
    std::optional<pei::CodeLocation> named = NameCode(entry_);
    if (!named) {
      named.emplace();
      named->address = entry_;
    }
    return *named;
  }

  // An interface the module located is named by its GUID from then on, as
  // the model names the interfaces it installed.
  void Learn(pei::Service service, const std::vector<std::uint64_t> &args, std::uint32_t result,
             LoggedMemory &after) {
    // Only a successful LocatePpi teaches a name. Its argument 1 points to the GUID and argument 4
    // to where the interface pointer was stored, hence the read from memory after the call. A null
    // pointer or an interface already named changes nothing.
    if (service != pei::Service::LocatePpi || EFI_ERROR(static_cast<EFI_STATUS>(result)))
      return;
    std::array<std::uint8_t, 16> guid{};
    const auto interface = after.ReadPointer(args[4]);
    if (!interface || *interface == 0 || !after.Read(args[1], guid) ||
        pei::InterfaceName(known_, *interface))
      return;
    // The database serves only to give names here, so callbacks queued by the installation are
    // dropped.
    pei::PendingCallbacks none;
    known_.InstallPlatformPpi(after, pei::GuidFromBytes(guid), *interface, none);
  }

  // Translates a run-time address to the linked one and back. With a load base of 0x7E0000,
  // address 0x7E1234 is looked up as image_base + 0x1234, and the answer is given the run-time
  // address again. The lower bound is tested first so the subtraction cannot wrap; with a load
  // size of 0, nothing is named.
  std::optional<pei::CodeLocation> NameCode(pei::Address address) const {
    if (!options_.linked_namer || !run_.load_base || address < *run_.load_base ||
        address - *run_.load_base >= load_size_)
      return std::nullopt;
    std::optional<pei::CodeLocation> where =
        options_.linked_namer(address - *run_.load_base + options_.image_base);
    if (where)
      where->address = address;
    return where;
  }

  // The harness traces a bounded number of calls; what it left out is said.
  void Untraced(const Line &line) {
    const auto count = Number(line, "calls");
    if (!count)
      return Garbled(line);
    // A count of zero adds no note, so a complete trace carries none.
    if (!options_.trace_calls || *count == 0)
      return;
    run_.report.trace.push_back(pei::NoteEvent{
        fmt::format("{} more service calls of the module were made and not traced", *count)});
  }

  void Token(const Line &line) {
    auto token = Number(line, "token");
    auto bytes = Bytes(line, "bytes");
    // The log gives only a number and bytes; the token's kind comes from the platform table, so a
    // token unknown there is garbled. A later line for the same token replaces the earlier value.
    const pei::TokenSpec *entry = token ? pei::FindPlatformToken(*token) : nullptr;
    if (!bytes || entry == nullptr)
      return Garbled(line);
    run_.report.tokens[*token] = pei::TokenValue{entry->kind, std::move(*bytes)};
  }

  const HarnessDecodeOptions &options_;
  HarnessRun run_;
  pei::Metrics metrics_;
  std::uint32_t load_size_ = 0;
  std::uint32_t entry_ = 0; // the module's entry point, where the core loaded it
  // Stays 0 until the entry line; calls decoded before it would see a null services pointer.
  std::uint32_t module_services_ = 0;
  LoggedMemory before_, after_; // of the call line to come
  // Calls logged inside others not yet logged, by depth.
  std::vector<std::vector<pei::TraceEvent>> nested_;
  // Filled only while tracing, since Call returns before Learn otherwise.
  pei::PpiDatabase known_; // interfaces the module located
};

} // namespace

HarnessRun DecodeHarnessLog(std::string_view log, const HarnessDecodeOptions &options) {
  Decoder decoder(options);
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    // A last line without its end was cut off mid-write: not trusted.
    if (end == std::string_view::npos)
      break;
    if (auto line = ParseLine(log.substr(0, end)))
      decoder.Take(*line);
    // The offset skips the newline too, so each pass shortens the log and the loop ends.
    log.remove_prefix(end + 1);
  }
  return decoder.Finish();
}

} // namespace ovmf
