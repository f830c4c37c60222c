/*
 * Translates between the JSON text of a scenario and a pei::Scenario, in both directions. One
 * table, Keys(), pairs a top-level key with a Reader method and a write function, and reading,
 * writing and comparing go through it. Parsing lays the text over a base: LoadScenarioFile fetches
 * bounded text, ParseScenario supplies the default scenario, and ParseScenarioOver lets a Reader
 * overwrite the keys the text names, so absent keys keep the base's values. The first problem ends
 * the read, and its message is returned in place of a scenario. The Reader changes its target as
 * it goes, so that target is handed out only after the whole root has been read.
 */
#include "ScenarioJson.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "DefaultScenario.h"
#include "Guid.h"
#include "Hex.h"
#include "PlatformTokens.h"
#include "StatusNames.h"
#include "StrictJson.h"

namespace scenario {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
constexpr std::size_t kHashSourceMinBytes = 53; // the field ends at offset 53

// Paths grow while the reader descends, so that an error can name the spot: Member("variables[2]",
// "guid") gives "variables[2].guid".
std::string Member(const std::string &path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string Element(const std::string &path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// For keys that are data rather than fixed member names, such as token numbers and services:
// pcd_fail["12"].
std::string Quoted(const std::string &path, std::string_view key) {
  return fmt::format("{}[\"{}\"]", path, key);
}

// Names a refused value inside an error message. A string of up to 24 bytes is shown with JSON
// quotes and escapes; a longer one is just called a string, which keeps the message short. Objects
// and arrays reach the last line, where "an" fits both.
std::string Describe(const Json &j) {
  if (j.is_string()) {
    const auto &s = j.get_ref<const std::string &>();
    return s.size() <= 24 ? Json(s).dump() : "a string";
  }
  if (j.is_number() || j.is_boolean() || j.is_null())
    return j.dump();
  return std::string("an ") + j.type_name();
}

// "0x" or "0X" and one or more hex digits, fitting 64 bits.
std::optional<std::uint64_t> HexNumber(const std::string &text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const int digit = pei::HexDigitValue(text[i]);
    // Tested before the shift, which would push the top four bits out. With sixteen F digits the
    // value before the last one equals max >> 4 and still passes; a seventeenth digit is refused.
    // Leading zeros do not count towards the limit.
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4))
      return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Every value of an enumeration serialised with NLOHMANN_JSON_SERIALIZE_ENUM
// (ScenarioJson.h). Those map a value they do not know to the first name, so
// counting up from 0 until a name comes round again finds them all.
template <typename E> std::vector<E> EnumValues() {
  // Enumerators have to run from 0 without gaps: a gap serialises as the first name and would end
  // the loop early, hiding the values after it from Reader::Enum and from its error message.
  std::vector<E> values{E{}};
  for (int i = 1;; ++i) {
    const E value = static_cast<E>(i);
    if (OrderedJson(value) == OrderedJson(E{}))
      return values;
    values.push_back(value);
  }
}

template <typename E> std::string EnumNames() {
  std::vector<std::string> names;
  for (E value : EnumValues<E>())
    names.push_back(OrderedJson(value).get<std::string>());
  return fmt::format("{}", fmt::join(names, ", "));
}

// Reads JSON values into a scenario, stopping at the first problem and
// remembering it with its key path.
class Reader {
public:
  // Keeps a reference, so the scenario must outlive the Reader. After a failed read it may hold
  // some of the new values.
  explicit Reader(pei::Scenario &s) : s_(s) {}

  bool ReadRoot(const Json &root);
  const std::string &error() const { return error_; }

  // One per top-level key, each given the value and its path.
  bool Variables(const Json &j, const std::string &path);
  // Public, like the others in this group, because Keys() takes their addresses from outside the
  // class; the shared signature lets one pointer type serve them.
  bool VariableService(const Json &j, const std::string &path) {
    return Bool(j, path, s_.variable_service);
  }
  bool PcdService(const Json &j, const std::string &path) { return Bool(j, path, s_.pcd_service); }
  bool PcdFail(const Json &j, const std::string &path);
  bool PcdSizeOut(const Json &j, const std::string &path);
  bool FlagWord(const Json &j, const std::string &path);
  bool FixedField(const Json &j, const std::string &path);
  bool Register(const Json &j, const std::string &path);
  bool HashSource(const Json &j, const std::string &path);
  bool PoolBytes(const Json &j, const std::string &path) {
    return Uint(j, path, kMaxPoolBytes, s_.pool_bytes);
  }
  bool NullInterfaces(const Json &j, const std::string &path);
  bool ServiceStatus(const Json &j, const std::string &path);

private:
  // Returns false in every case, so that a caller can record the problem and give up in one
  // statement. An empty path stands for the root, which has no name to print.
  bool Fail(const std::string &path, std::string problem) {
    error_ = path.empty() ? std::move(problem) : fmt::format("{}: {}", path, problem);
    return false;
  }

  bool Object(const Json &j, const std::string &path, std::initializer_list<std::string_view> keys);
  bool Required(const Json &j, const std::string &path, std::string_view key);
  bool Uint(const Json &j, const std::string &path, std::uint64_t max, std::uint64_t &out);
  bool Uint32(const Json &j, const std::string &path, std::uint32_t &out);
  bool Status(const Json &j, const std::string &path, std::uint32_t &out);
  bool Bool(const Json &j, const std::string &path, bool &out);
  // Hands back a pointer into j, not a copy, so it is usable only while the parsed document lives.
  bool Text(const Json &j, const std::string &path, const std::string *&out);
  bool Hex(const Json &j, const std::string &path, Bytes &out);
  template <typename E> bool Enum(const Json &j, const std::string &path, E &out);
  bool TokenNumber(const std::string &key, const std::string &path, std::uint32_t &out);

  bool Variable(const Json &j, const std::string &path, pei::ScenarioVariable &out);
  bool HashInterface(const Json &j, const std::string &path, Bytes &out);

  pei::Scenario &s_;
  std::string error_;
};

// Writers: each top-level key's value as a scenario file spells it.
OrderedJson WriteVariables(const pei::Scenario &s) {
  OrderedJson variables = OrderedJson::array();
  for (const pei::ScenarioVariable &v : s.variables) {
    OrderedJson entry = {
        {"name", v.name}, {"guid", pei::FormatGuid(v.guid)}, {"data", pei::ToHex(v.data)}};
    // Left out when unset, which Reader::Variable reads back as unset.
    if (v.status)
      entry["status"] = *v.status;
    variables.push_back(std::move(entry));
  }
  return variables;
}

OrderedJson WriteServiceStatus(const pei::Scenario &s) {
  OrderedJson out = OrderedJson::object();
  // Statuses go out as plain numbers, which Reader::Status accepts beside names.
  for (const auto &[service, status] : s.service_status)
    out[std::string(pei::Info(service).name)] = status;
  return out;
}

// Serves pcd_fail and pcd_size_out. JSON member names are strings, and std::to_string gives the
// plain decimal without leading zeros that TokenNumber insists on.
template <typename Map> OrderedJson WriteByToken(const Map &map) {
  OrderedJson out = OrderedJson::object();
  for (const auto &[token, value] : map)
    out[std::to_string(token)] = value;
  return out;
}

OrderedJson WriteRegister(const pei::Scenario &s) {
  // null stands for no register value, as Reader::Register takes it; the doubled braces build an
  // object with one member.
  return s.register_value ? OrderedJson{{"value", *s.register_value}} : OrderedJson(nullptr);
}

OrderedJson WriteHashSource(const pei::Scenario &s) {
  if (!s.hash_source)
    return nullptr;
  const pei::HashSourceSetup &h = *s.hash_source;
  OrderedJson extra = OrderedJson::array();
  for (const auto &instance : h.extra_instances)
    extra.push_back(pei::ToHex(instance));
  // The three members are written together, so that reading them back takes nothing from the base.
  return {
      {"interface", pei::ToHex(h.interface)}, {"install", h.install}, {"extra_instances", extra}};
}

// The scenario file format: every top-level key, how it is read and how it
// is written, in the order a written file holds them. A key is added here,
// in pei::Scenario and in the fuzzer's generator.
struct KeyFormat {
  std::string_view name;
  // Called with the value and its path, which at the top level is the key itself.
  bool (Reader::*read)(const Json &, const std::string &);
  OrderedJson (*write)(const pei::Scenario &);
};

const std::vector<KeyFormat> &Keys() {
  using S = pei::Scenario;
  // Built on the first call and kept for the rest of the program, so pointers to its entries stay
  // valid. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  static const std::vector<KeyFormat> keys = {
      {"variables", &Reader::Variables, WriteVariables},
      {"variable_service", &Reader::VariableService,
       [](const S &s) { return OrderedJson(s.variable_service); }},
      {"pcd_service", &Reader::PcdService, [](const S &s) { return OrderedJson(s.pcd_service); }},
      {"pcd_fail", &Reader::PcdFail, [](const S &s) { return WriteByToken(s.pcd_fail); }},
      {"flag_word", &Reader::FlagWord, [](const S &s) { return OrderedJson(s.flag_word); }},
      {"fixed_field", &Reader::FixedField,
       [](const S &s) { return OrderedJson(pei::ToHex(s.fixed_field)); }},
      {"register", &Reader::Register, WriteRegister},
      {"hash_source", &Reader::HashSource, WriteHashSource},
      {"pool_bytes", &Reader::PoolBytes, [](const S &s) { return OrderedJson(s.pool_bytes); }},
      {"pcd_size_out", &Reader::PcdSizeOut,
       [](const S &s) { return WriteByToken(s.pcd_size_out); }},
      {"null_interfaces", &Reader::NullInterfaces,
       [](const S &s) { return OrderedJson(s.null_interfaces); }},
      {"service_status", &Reader::ServiceStatus, WriteServiceStatus},
  };
  return keys;
}

const KeyFormat *FindKey(std::string_view name) {
  for (const KeyFormat &key : Keys()) {
    if (key.name == name)
      return &key;
  }
  return nullptr;
}

bool Reader::ReadRoot(const Json &root) {
  if (!root.is_object()) {
    return Fail("", fmt::format("a scenario is a JSON object, not {}", Describe(root)));
  }
  // nlohmann::json keeps object members sorted by name, so of several mistakes the one reported is
  // first by name, not by place in the text: a bad flag_word comes before a bad variables. The
  // order has no other effect, since each key sets a field of its own.
  for (const auto &[key, value] : root.items()) {
    const KeyFormat *format = FindKey(key);
    if (format == nullptr) {
      std::vector<std::string_view> known;
      for (const KeyFormat &entry : Keys())
        known.push_back(entry.name);
      // The table is in writing order; the message lists the names alphabetically.
      std::sort(known.begin(), known.end());
      return Fail("", fmt::format("unknown key \"{}\" (known: {})", key, fmt::join(known, ", ")));
    }
    if (!(this->*format->read)(value, key))
      return false;
  }
  return true;
}

// Refuses members outside `keys`, which turns a misspelt name into an error instead of a silently
// kept default. Missing members pass here; Required looks for those.
bool Reader::Object(const Json &j, const std::string &path,
                    std::initializer_list<std::string_view> keys) {
  if (!j.is_object())
    return Fail(path, fmt::format("must be an object, not {}", Describe(j)));
  for (const auto &item : j.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      return Fail(path,
                  fmt::format("unknown key \"{}\" (known: {})", item.key(), fmt::join(keys, ", ")));
    }
  }
  return true;
}

bool Reader::Required(const Json &j, const std::string &path, std::string_view key) {
  // Belongs after Object and before j[key]: on a const Json, operator[] with an absent key is
  // undefined behaviour.
  return j.contains(key) || Fail(path, fmt::format("missing \"{}\"", key));
}

// A number is an integer, or a string of "0x" and hex digits (a flag word
// or a status reads better so). A decimal string, a sign or a fraction is
// refused rather than guessed at.
bool Reader::Uint(const Json &j, const std::string &path, std::uint64_t max, std::uint64_t &out) {
  // The library stores a non-negative integer literal as unsigned and a negative one as signed, so
  // in-range whole numbers are settled here. Apart from hex strings, what follows just picks the
  // message.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= max) {
    out = j.get<std::uint64_t>();
    return true;
  }
  if (j.is_string()) {
    if (auto value = HexNumber(j.get_ref<const std::string &>())) {
      // For flag_word, whose limit is 0xFFFF, "0x10000" is 65536 and gets the range message; "12"
      // lacks the prefix and gets the one after it.
      if (*value <= max) {
        out = *value;
        return true;
      }
      return Fail(path, fmt::format("{} is out of range 0..{}", Describe(j), max));
    }
    return Fail(path, fmt::format("must be an integer in 0..{} or a \"0x\" hex string, not {}", max,
                                  Describe(j)));
  }
  // A literal such as 1.0 parses as floating point and is refused too, although its value is
  // whole.
  if (j.is_number_float()) {
    return Fail(path, fmt::format("{} is not an integer (0..{})", j.dump(), max));
  }
  // The library reads "-0" as a signed zero, which would print as 0.
  if (j.is_number_integer() && j.get<std::int64_t>() == 0)
    return Fail(path, fmt::format("-0 carries a sign; the value counts from 0 (write 0)"));
  // What remains is a negative number or an unsigned one above max: 65536 for flag_word gives
  // "65536 is out of range 0..65535".
  if (j.is_number())
    return Fail(path, fmt::format("{} is out of range 0..{}", j.dump(), max));
  return Fail(path, fmt::format("must be an integer in 0..{}, not {}", max, Describe(j)));
}

// The limit passed to Uint makes the narrowing lossless, and `out` is untouched on failure.
bool Reader::Uint32(const Json &j, const std::string &path, std::uint32_t &out) {
  std::uint64_t value = 0;
  if (!Uint(j, path, kMaxU32, value))
    return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// A status as a number, or by the name UEFI gives it ("EFI_DEVICE_ERROR").
bool Reader::Status(const Json &j, const std::string &path, std::uint32_t &out) {
  if (j.is_string()) {
    const std::string &text = j.get_ref<const std::string &>();
    if (auto status = pei::StatusFromName(text)) {
      out = *status;
      return true;
    }
    // Text that is neither a name nor hex is refused here, where the message can mention names. A
    // hex string such as "0x80000007" falls through to Uint32 for its range check.
    if (!HexNumber(text)) {
      return Fail(path, fmt::format("{} is no status name (EFI_SUCCESS, EFI_DEVICE_ERROR, ... as "
                                    "UEFI spells them), integer or \"0x\" hex string",
                                    Describe(j)));
    }
  }
  return Uint32(j, path, out);
}

bool Reader::Bool(const Json &j, const std::string &path, bool &out) {
  // 0 and 1 are not taken for booleans.
  if (!j.is_boolean())
    return Fail(path, fmt::format("must be true or false, not {}", Describe(j)));
  out = j.get<bool>();
  return true;
}

bool Reader::Text(const Json &j, const std::string &path, const std::string *&out) {
  if (!j.is_string())
    return Fail(path, fmt::format("must be a string, not {}", Describe(j)));
  out = &j.get_ref<const std::string &>();
  return true;
}

bool Reader::Hex(const Json &j, const std::string &path, Bytes &out) {
  const std::string *text = nullptr;
  if (!Text(j, path, text))
    return false;
  // The loop below takes two characters for a byte, so an odd count is refused first. An empty
  // string passes and gives no bytes; callers that need a certain size check it themselves.
  if (text->size() % 2 != 0) {
    return Fail(path, fmt::format("hex has an odd number of digits ({})", text->size()));
  }
  out.clear();
  out.reserve(text->size() / 2);
  for (std::size_t i = 0; i < text->size(); i += 2) {
    int hi = pei::HexDigitValue((*text)[i]), lo = pei::HexDigitValue((*text)[i + 1]);
    if (hi < 0 || lo < 0) {
      // Positions count from 0: in "0g" the message names character 1. `out` may be partly filled
      // by now, so callers pass a buffer they drop on failure.
      return Fail(path, fmt::format("not a hex digit at character {}", hi < 0 ? i : i + 1));
    }
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

template <typename E> bool Reader::Enum(const Json &j, const std::string &path, E &out) {
  const std::string *text = nullptr;
  if (!Text(j, path, text))
    return false;
  for (E value : EnumValues<E>()) {
    // Compares with the serialised name itself, so the reader accepts the same spellings the
    // writer produces.
    if (OrderedJson(value) == *text) {
      out = value;
      return true;
    }
  }
  return Fail(path, fmt::format("{} is none of {}", Describe(j), EnumNames<E>()));
}

// Token keys are plain decimal, without sign or leading zeros, so that two
// spellings cannot name one token.
bool Reader::TokenNumber(const std::string &key, const std::string &path, std::uint32_t &out) {
  // Ten digits are enough for 4294967295 and few enough that std::stoull cannot overflow 64 bits
  // and throw.
  const bool digits =
      !key.empty() && key.size() <= 10 &&
      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The order matters: stoull runs only once the text is known to be digits. "0" passes, "07" is
  // refused, and "4294967296", ten digits long, fails the last test.
  if (!digits || (key.size() > 1 && key[0] == '0') || std::stoull(key) > kMaxU32) {
    return Fail(path,
                fmt::format("key \"{}\" is not a token number (decimal, 0..{})", key, kMaxU32));
  }
  out = static_cast<std::uint32_t>(std::stoull(key));
  // A write to any other token fails whatever the scenario forces.
  if (pei::FindPlatformToken(out) == nullptr) {
    std::vector<std::uint32_t> known;
    for (const pei::TokenSpec &spec : pei::PlatformTokenTable())
      known.push_back(spec.number);
    return Fail(Quoted(path, key), fmt::format("the platform has no token {} (it has {})", out,
                                               fmt::join(known, ", ")));
  }
  return true;
}

bool Reader::Variables(const Json &j, const std::string &path) {
  if (!j.is_array())
    return Fail(path, fmt::format("must be an array, not {}", Describe(j)));
  // Sized once and not grown afterwards: `seen` holds string_views into these names, and a
  // reallocation could leave them dangling. The finished list replaces the base's variables; the
  // two are not merged.
  std::vector<pei::ScenarioVariable> variables(j.size());
  // A store holds one variable of a name and GUID; a second would leave
  // which one GetVariable finds to chance. Found by a map of what came
  // before, so that a store of many variables reads in n log n.
  std::map<std::pair<std::string_view, std::string>, std::size_t> seen;
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (!Variable(j[i], Element(path, i), variables[i]))
      return false;
    // The GUID's 16 bytes form half of the key, so one name under two GUIDs is not a clash.
    const std::array<std::uint8_t, 16> guid = pei::GuidToBytes(variables[i].guid);
    const auto [at, fresh] =
        seen.try_emplace({variables[i].name, std::string(guid.begin(), guid.end())}, i);
    // at->second is the index of the earlier entry, which lets the message point at both, as in
    // "variables[3]: ... is already variables[1]".
    if (!fresh) {
      return Fail(Element(path, i),
                  fmt::format("\"{}\" {} is already {}", variables[i].name,
                              pei::FormatGuid(variables[i].guid), Element(path, at->second)));
    }
  }
  s_.variables = std::move(variables);
  return true;
}

bool Reader::Variable(const Json &j, const std::string &path, pei::ScenarioVariable &out) {
  if (!Object(j, path, {"name", "guid", "data", "status"}))
    return false;
  if (!Required(j, path, "name") || !Required(j, path, "guid") || !Required(j, path, "data")) {
    return false;
  }
  const std::string *name = nullptr, *guid = nullptr;
  if (!Text(j["name"], Member(path, "name"), name))
    return false;
  out.name = *name;
  if (!Text(j["guid"], Member(path, "guid"), guid))
    return false;
  auto parsed = pei::ParseGuid(*guid);
  if (!parsed) {
    return Fail(Member(path, "guid"),
                fmt::format("{} is not a GUID in registry form (8-4-4-4-12 hex digits)",
                            Describe(j["guid"])));
  }
  out.guid = *parsed;
  if (!Hex(j["data"], Member(path, "data"), out.data))
    return false;
  // When absent, out.status stays unset, which is not the same as a status given as 0.
  if (j.contains("status")) {
    std::uint32_t status = 0;
    if (!Status(j["status"], Member(path, "status"), status))
      return false;
    out.status = status;
  }
  return true;
}

bool Reader::PcdFail(const Json &j, const std::string &path) {
  if (!j.is_object())
    return Fail(path, fmt::format("must be an object, not {}", Describe(j)));
  // Collected apart and moved in at the end: the object replaces the base's map as a whole, and {}
  // empties it.
  std::map<std::uint32_t, std::uint32_t> fail;
  for (const auto &[key, value] : j.items()) {
    std::uint32_t token = 0;
    // || runs left to right, so fail[token] is evaluated after TokenNumber has filled token. The
    // other way round, the status would land under token 0.
    if (!TokenNumber(key, path, token) || !Status(value, Quoted(path, key), fail[token])) {
      return false;
    }
  }
  s_.pcd_fail = std::move(fail);
  return true;
}

bool Reader::PcdSizeOut(const Json &j, const std::string &path) {
  if (!j.is_object())
    return Fail(path, fmt::format("must be an object, not {}", Describe(j)));
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (const auto &[key, value] : j.items()) {
    // UINTN of the IA-32 image: a size beyond 32 bits cannot reach it.
    std::uint32_t token = 0;
    // The order of the two calls matters as in PcdFail, because sizes[token] creates the entry it
    // names.
    if (!TokenNumber(key, path, token) || !Uint(value, Quoted(path, key), kMaxU32, sizes[token])) {
      return false;
    }
  }
  s_.pcd_size_out = std::move(sizes);
  return true;
}

bool Reader::FlagWord(const Json &j, const std::string &path) {
  std::uint64_t value = 0;
  // 0xFFFF is the largest value 16 bits hold, so the cast below loses nothing.
  if (!Uint(j, path, 0xFFFF, value))
    return false;
  s_.flag_word = static_cast<std::uint16_t>(value);
  return true;
}

bool Reader::FixedField(const Json &j, const std::string &path) {
  Bytes bytes;
  if (!Hex(j, path, bytes))
    return false;
  // The copy below does not resize fixed_field: longer input would run past its end, and shorter
  // input would leave old bytes behind it.
  if (bytes.size() != s_.fixed_field.size()) {
    return Fail(path, fmt::format("must be {} bytes ({} hex digits), not {}", s_.fixed_field.size(),
                                  2 * s_.fixed_field.size(), bytes.size()));
  }
  std::copy(bytes.begin(), bytes.end(), s_.fixed_field.begin());
  return true;
}

// Inside `register` and `hash_source`, as at the top, an absent member keeps
// the default scenario's value.
bool Reader::Register(const Json &j, const std::string &path) {
  // null and {} differ: null removes the register value, while {} keeps the base's, or sets 0 if
  // the base has none.
  if (j.is_null()) {
    s_.register_value.reset();
    return true;
  }
  if (!Object(j, path, {"value"}))
    return false;
  std::uint32_t value = s_.register_value.value_or(0);
  if (j.contains("value") && !Uint32(j["value"], Member(path, "value"), value))
    return false;
  s_.register_value = value;
  return true;
}

bool Reader::HashInterface(const Json &j, const std::string &path, Bytes &out) {
  if (!Hex(j, path, out))
    return false;
  // Shared by the main interface and the extra instances, so one minimum holds for both: 52 bytes
  // are refused, 53 pass.
  if (out.size() < kHashSourceMinBytes) {
    return Fail(path, fmt::format("{} bytes are too few: the hashed field ends at byte {}",
                                  out.size(), kHashSourceMinBytes));
  }
  return true;
}

bool Reader::HashSource(const Json &j, const std::string &path) {
  if (j.is_null()) {
    s_.hash_source.reset();
    return true;
  }
  if (!Object(j, path, {"interface", "install", "extra_instances"}))
    return false;
  // Members are edited on a copy of the base's setup and stored at the end, so a scenario may give
  // just "install" and keep the rest. Without a setup in the base it starts from a
  // default-constructed one.
  pei::HashSourceSetup setup = s_.hash_source.value_or(pei::HashSourceSetup{});
  if (j.contains("interface") &&
      !HashInterface(j["interface"], Member(path, "interface"), setup.interface)) {
    return false;
  }
  if (j.contains("install") && !Enum(j["install"], Member(path, "install"), setup.install))
    return false;
  if (j.contains("extra_instances")) {
    const Json &extra = j["extra_instances"];
    const std::string extra_path = Member(path, "extra_instances");
    if (!extra.is_array()) {
      return Fail(extra_path, fmt::format("must be an array, not {}", Describe(extra)));
    }
    // The array replaces the base's extra instances as a whole; sizing it first gives
    // HashInterface a slot to fill by index.
    setup.extra_instances.assign(extra.size(), {});
    for (std::size_t i = 0; i < extra.size(); ++i) {
      if (!HashInterface(extra[i], Element(extra_path, i), setup.extra_instances[i]))
        return false;
    }
  }
  // An interface given in the text has already passed HashInterface, so this catches a text that
  // names none over a base that brings none long enough, as can happen when the base has no hash
  // source.
  if (setup.interface.size() < kHashSourceMinBytes) {
    return Fail(path, "missing \"interface\"");
  }
  s_.hash_source = std::move(setup);
  return true;
}

bool Reader::NullInterfaces(const Json &j, const std::string &path) {
  if (!j.is_array())
    return Fail(path, fmt::format("must be an array, not {}", Describe(j)));
  // A set, so naming an interface twice counts once and is not refused.
  std::set<pei::NullablePpi> chosen;
  for (std::size_t i = 0; i < j.size(); ++i) {
    pei::NullablePpi which{};
    if (!Enum(j[i], Element(path, i), which))
      return false;
    chosen.insert(which);
  }
  s_.null_interfaces = std::move(chosen);
  return true;
}

bool Reader::ServiceStatus(const Json &j, const std::string &path) {
  if (!j.is_object())
    return Fail(path, fmt::format("must be an object, not {}", Describe(j)));
  pei::ForcedStatuses forced;
  for (const auto &[key, value] : j.items()) {
    const std::optional<pei::Service> service = pei::ServiceNamed(key);
    // A service that exists but does not permit forcing gets the same refusal as an unknown name,
    // and the list offers just those that can be forced. The test of `service` comes first because
    // the other one dereferences it.
    if (!service || pei::Info(*service).forcing != pei::Forcing::Yes) {
      std::set<std::string_view> known;
      for (const pei::ServiceInfo &info : pei::kServices) {
        if (info.forcing == pei::Forcing::Yes)
          known.insert(info.name);
      }
      return Fail(path,
                  fmt::format("unknown service \"{}\" (known: {})", key, fmt::join(known, ", ")));
    }
    if (!Status(value, Quoted(path, key), forced[*service]))
      return false;
  }
  s_.service_status = std::move(forced);
  return true;
}

} // namespace

ParsedScenario ParseScenario(std::string_view text) {
  // With the default scenario as base, the text {} yields that scenario unchanged.
  return ParseScenarioOver(text, DefaultScenario());
}

ParsedScenario ParseScenarioOver(std::string_view text, pei::Scenario base) {
  ParsedScenario result;
  std::optional<Json> root = ParseStrictJson(text, kMaxDepth, result.error);
  // result.error was handed to ParseStrictJson, so its message goes back as it is, with no
  // scenario beside it.
  if (!root)
    return result;
  pei::Scenario s = std::move(base);
  Reader reader(s);
  if (!reader.ReadRoot(*root)) {
    result.error = reader.error();
    return result;
  }
  result.scenario = std::move(s);
  return result;
}

namespace {

// Reads `fd` to its end, or to one byte past kMaxFileBytes.
std::optional<std::string> ReadBounded(int fd) {
  std::string text;
  char chunk[65536];
  // The size is tested between reads, so the text can pass the limit by up to one chunk, which
  // still bounds the memory used. At exactly the limit one more read follows, to tell a file that
  // ends there from a longer one.
  while (text.size() <= kMaxFileBytes) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt a read before data arrives; that is no failure, so the read is
    // repeated.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

} // namespace

ParsedScenario LoadScenarioFile(const std::string &path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  ParsedScenario result;
  // Sets the error and returns a copy of result with its scenario unset, so that a refusal is one
  // statement.
  auto refuse = [&](std::string problem) {
    result.error = fmt::format("{}: {}", name, problem);
    return result;
  };

  int fd = STDIN_FILENO;
  if (!standard_input) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; opened, anything but a regular file is refused before a read.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return refuse(fmt::format("cannot open: {}", std::strerror(errno)));
    struct stat st {};
    // fstat asks about the open descriptor, not the path, so the answer concerns the very file
    // that is read below.
    const bool stated = ::fstat(fd, &st) == 0;
    // Saved because the close below may change errno before the message is built.
    const int stat_errno = errno;
    if (!stated || !S_ISREG(st.st_mode)) {
      ::close(fd);
      if (!stated)
        return refuse(fmt::format("cannot read: {}", std::strerror(stat_errno)));
      return refuse(S_ISDIR(st.st_mode) ? "is a directory, not a file"
                                        : "not a regular file (a FIFO or device cannot be a "
                                          "scenario; '-' reads standard input)");
    }
  }
  // Standard input skips the file checks above, so a pipe works there. It is also left open
  // afterwards, since this function did not open it.
  const std::optional<std::string> text = ReadBounded(fd);
  // Taken before close can overwrite it; it has a meaning only when ReadBounded returned nothing.
  const int read_errno = errno;
  if (!standard_input)
    ::close(fd);
  if (!text)
    return refuse(fmt::format("cannot read: {}", std::strerror(read_errno)));
  // A text of exactly kMaxFileBytes is accepted. The shift by 20 turns bytes into MiB for the
  // message.
  if (text->size() > kMaxFileBytes) {
    return refuse(fmt::format("larger than {} MiB, not a scenario", kMaxFileBytes >> 20));
  }
  // Replaces result as a whole. A parse error begins with its key path where it has one, and gets
  // the input's name in front of that.
  result = ParseScenario(*text);
  if (!result.scenario)
    result.error = fmt::format("{}: {}", name, result.error);
  return result;
}

std::string ScenarioToJson(const pei::Scenario &s) {
  OrderedJson j = OrderedJson::object();
  // ordered_json keeps insertion order, so the output follows the table. Keys that equal the
  // default are written too, which keeps the file's meaning independent of the default.
  for (const KeyFormat &key : Keys())
    j[std::string(key.name)] = key.write(s);
  // Names may hold any text; invalid UTF-8 is replaced rather than thrown on.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::vector<std::string_view> KeysDifferingFrom(const pei::Scenario &s, const pei::Scenario &base) {
  std::vector<std::string_view> differing;
  for (const KeyFormat &key : Keys()) {
    // Compares the written forms, so a new key takes part without code of its own here. A scenario
    // field that no key writes would go unnoticed.
    if (key.write(s) != key.write(base))
      differing.push_back(key.name);
  }
  return differing;
}

std::vector<std::string_view> KeysDifferingFromDefault(const pei::Scenario &s) {
  // The names returned refer to the key table, not to either scenario, so they stay valid after
  // the temporary default is gone.
  return KeysDifferingFrom(s, DefaultScenario());
}

} // namespace scenario
