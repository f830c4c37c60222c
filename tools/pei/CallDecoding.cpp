#include "CallDecoding.h"

#include <array>

#include <fmt/format.h>

#include "Guid.h"
#include "Hex.h"
#include "KnownGuids.h"
#include "StatusNames.h"

namespace pei {

namespace {

using Json = nlohmann::ordered_json;

// Enough of a buffer to recognise it; the report holds published values whole.
constexpr std::size_t kBufferBytesShown = 64;
constexpr unsigned kNameCharsRead = 128;
constexpr unsigned kListEntriesRead = 8;

std::optional<std::uint64_t> PeekUint(const DecodeContext &c, Address address, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (c.memory == nullptr || address == 0 || size > bytes.size() ||
      !c.memory->Peek(address, std::span(bytes.data(), size)))
    return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i)
    value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::optional<std::uint64_t> PeekPointer(const DecodeContext &c, Address address) {
  return c.memory != nullptr ? PeekUint(c, address, c.memory->PointerSize()) : std::nullopt;
}

std::string Hex(std::uint64_t value) {
  return fmt::format("{:#x}", value);
}

DecodedArg Plain(std::string_view name, std::uint64_t value) {
  return {std::string(name), Hex(value), Hex(value)};
}

std::optional<EFI_GUID> PeekGuid(const DecodeContext &c, Address address) {
  std::array<std::uint8_t, 16> bytes{};
  if (c.memory == nullptr || address == 0 || !c.memory->Peek(address, bytes))
    return std::nullopt;
  return GuidFromBytes(bytes);
}

std::pair<std::string, Json> GuidValue(const EFI_GUID &guid) {
  const std::string text = FormatGuid(guid);
  Json json = {{"guid", text}};
  if (auto names = LookUpGuid(guid)) {
    // The project's short name where it has one; `c_name` is what inspect
    // and EDK II call the same GUID.
    const std::string_view name = names->short_name.empty() ? names->c_name : names->short_name;
    json["name"] = name;
    json["c_name"] = names->c_name;
    return {fmt::format("{} {{{}}}", name, text), json};
  }
  return {fmt::format("{{{}}}", text), json};
}

std::optional<std::string> InterfaceName(const DecodeContext &c, Address address) {
  return c.ppis != nullptr ? pei::InterfaceName(*c.ppis, address) : std::nullopt;
}

std::pair<std::string, Json> CodeValue(const DecodeContext &c, Address address) {
  if (c.namer != nullptr && *c.namer) {
    if (std::optional<CodeLocation> where = (*c.namer)(address))
      return {CodeLocationText(*where), CodeLocationJson(*where)};
  }
  return {Hex(address), Json{{"address", Hex(address)}}};
}

std::string FlagsText(std::uint64_t flags) {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, "PPI"},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, "NOTIFY_CALLBACK"},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, "NOTIFY_DISPATCH"},
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, "TERMINATE_LIST"},
  };
  std::string text;
  std::uint64_t rest = flags;
  for (const auto &[bit, name] : kNames) {
    if ((flags & bit) != 0) {
      text += text.empty() ? "" : "|";
      text += name;
      rest &= ~std::uint64_t{bit};
    }
  }
  if (rest != 0 || text.empty())
    text += fmt::format("{}{:#x}", text.empty() ? "" : "|", rest);
  return text;
}

// A descriptor list up to its terminating entry: flags, GUID, and the
// interface (PPIs) or the callback (notifications).
DecodedArg List(const DecodeContext &c, std::string_view name, Address list, bool notify) {
  if (c.memory == nullptr || list == 0)
    return Plain(name, list);
  const unsigned p = c.memory->PointerSize();
  std::vector<std::string> texts;
  Json entries = Json::array();
  for (unsigned i = 0; i < kListEntriesRead; ++i) {
    const Address at = list + std::uint64_t{3} * p * i;
    auto flags = PeekUint(c, at, p);
    auto guid_at = PeekPointer(c, at + p);
    auto third = PeekPointer(c, at + 2 * p);
    if (!flags || !guid_at || !third) {
      texts.push_back(fmt::format("unreadable at {:#x}", at));
      break;
    }
    Json entry = {{"flags", FlagsText(*flags)}};
    std::string text = FlagsText(*flags);
    if (auto guid = PeekGuid(c, *guid_at)) {
      auto [guid_text, guid_json] = GuidValue(*guid);
      text += " " + guid_text;
      entry["guid"] = guid_json;
    } else {
      text += fmt::format(" guid={:#x}", *guid_at);
      entry["guid"] = Hex(*guid_at);
    }
    if (notify) {
      auto [code_text, code_json] = CodeValue(c, *third);
      text += " notify=" + code_text;
      entry["notify"] = code_json;
    } else if (*third == 0) {
      text += " ppi=NULL";
      entry["ppi"] = nullptr;
    } else {
      text += fmt::format(" ppi={:#x}", *third);
      entry["ppi"] = Hex(*third);
    }
    texts.push_back(text);
    entries.push_back(entry);
    if ((*flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0)
      break;
  }
  return {std::string(name), fmt::format("[{}]", fmt::join(texts, "; ")), entries};
}

DecodedArg Name(const DecodeContext &c, std::string_view name, Address at) {
  std::string text;
  for (unsigned i = 0; i < kNameCharsRead; ++i) {
    auto unit = PeekUint(c, at + 2 * i, 2);
    if (!unit)
      return Plain(name, at);
    if (*unit == 0)
      return {std::string(name), fmt::format("\"{}\"", text), text};
    if (*unit >= 0x20 && *unit < 0x7F && *unit != '"' && *unit != '\\')
      text += static_cast<char>(*unit);
    else
      text += fmt::format("\\u{:04x}", *unit);
  }
  return {std::string(name), fmt::format("\"{}\"...", text), text};
}

DecodedArg Bytes(const DecodeContext &c, std::string_view name, Address at, std::uint64_t size) {
  const std::size_t shown =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kBufferBytesShown));
  std::vector<std::uint8_t> bytes(shown);
  if (c.memory == nullptr || at == 0 || !c.memory->Peek(at, bytes))
    return Plain(name, at);
  std::string hex = ToHex(bytes);
  if (shown < size)
    hex += "...";
  return {std::string(name), hex, hex};
}

// The size argument of the call, which a buffer argument goes with.
std::optional<unsigned> SizeParam(const ServiceInfo &info) {
  for (unsigned i = 0; i < info.arity; ++i) {
    if (info.params[i].kind == ParamKind::SizeInOut)
      return i;
  }
  return std::nullopt;
}

} // namespace

CodeLocation CallerLocation(const CodeNamer &namer, Address return_address) {
  std::optional<CodeLocation> where = namer ? namer(return_address - 1) : std::nullopt;
  CodeLocation caller = where.value_or(CodeLocation{});
  caller.address = return_address;
  caller.offset += where ? 1 : 0;
  return caller;
}

std::optional<std::string> InterfaceName(const PpiDatabase &ppis, Address address) {
  if (address == 0)
    return std::nullopt;
  for (const InstalledPpi &p : ppis.installed()) {
    if (p.interface == address) {
      auto name = GuidName(p.guid);
      return fmt::format("{} interface", name ? std::string(*name) : FormatGuid(p.guid));
    }
  }
  return std::nullopt;
}

std::string CodeLocationText(const CodeLocation &l) {
  if (l.function.empty() && l.symbol.empty())
    return Hex(l.address);
  std::string text = l.inlined ? fmt::format("{} in {}+{:#x}", l.function, l.symbol, l.offset)
                               : fmt::format("{}+{:#x}", l.symbol, l.offset);
  if (!l.file.empty())
    text += fmt::format(" ({}:{})", l.file, l.line);
  return text;
}

nlohmann::ordered_json CodeLocationJson(const CodeLocation &l) {
  Json json = {{"address", Hex(l.address)}};
  if (!l.function.empty())
    json["function"] = l.function;
  if (!l.symbol.empty() && (l.inlined || l.symbol != l.function))
    json["in"] = l.symbol;
  if (!l.file.empty()) {
    json["file"] = l.file;
    json["line"] = l.line;
  }
  return json;
}

std::vector<std::optional<std::uint64_t>> ReadInValues(const ServiceInfo &info,
                                                       std::span<const std::uint64_t> args,
                                                       const DecodeContext &context) {
  std::vector<std::optional<std::uint64_t>> in(info.arity);
  for (unsigned i = 0; i < info.arity && i < args.size(); ++i) {
    if (info.params[i].kind == ParamKind::SizeInOut)
      in[i] = PeekPointer(context, args[i]);
  }
  return in;
}

std::vector<DecodedArg> DecodeArguments(const ServiceInfo &info,
                                        std::span<const std::uint64_t> args,
                                        std::span<const std::optional<std::uint64_t>> in,
                                        std::uint64_t result, const DecodeContext &c) {
  // What a failed call was to fill in, it did not: only the address is shown.
  const bool filled =
      info.result == ResultKind::Value || !EFI_ERROR(static_cast<EFI_STATUS>(result));
  std::vector<DecodedArg> out;
  for (unsigned i = 0; i < info.arity && i < args.size(); ++i) {
    const ServiceParam &param = info.params[i];
    const std::uint64_t v = args[i];
    const std::optional<std::uint64_t> before = i < in.size() ? in[i] : std::nullopt;
    switch (param.kind) {
    case ParamKind::ServicesTable:
      if (v == c.services_table_pointer)
        out.push_back({std::string(param.name), "PeiServices", "PeiServices"});
      else
        out.push_back({std::string(param.name),
                       fmt::format("{:#x} (not the platform's services table pointer)", v),
                       Hex(v)});
      break;
    case ParamKind::PpiList:
    case ParamKind::NotifyList:
      out.push_back(List(c, param.name, v, param.kind == ParamKind::NotifyList));
      break;
    case ParamKind::Guid:
      if (auto guid = PeekGuid(c, v)) {
        auto [text, json] = GuidValue(*guid);
        out.push_back({std::string(param.name), text, json});
      } else {
        out.push_back(Plain(param.name, v));
      }
      break;
    case ParamKind::Number:
    case ParamKind::Token:
      out.push_back({std::string(param.name), std::to_string(v), v});
      break;
    case ParamKind::Index:
      out.push_back({std::string(param.name), Hex(v), v});
      break;
    case ParamKind::Uint8: {
      const std::uint8_t b = static_cast<std::uint8_t>(v);
      out.push_back({std::string(param.name), fmt::format("{} ({:#04x})", b, b), b});
      break;
    }
    case ParamKind::Boolean: {
      const std::uint8_t b = static_cast<std::uint8_t>(v);
      if (b <= 1)
        out.push_back({std::string(param.name), b ? "TRUE" : "FALSE", b == 1});
      else
        out.push_back(
            {std::string(param.name), fmt::format("{:#04x} (neither TRUE nor FALSE)", b), b});
      break;
    }
    case ParamKind::PointerOut:
    case ParamKind::AttributesOut: {
      if (v == 0) {
        out.push_back({std::string(param.name), "NULL", nullptr});
        break;
      }
      const auto stored =
          filled ? (param.kind == ParamKind::AttributesOut ? PeekUint(c, v, 4) : PeekPointer(c, v))
                 : std::nullopt;
      if (!stored) {
        out.push_back(
            {std::string(param.name), fmt::format("{:#x} (not filled)", v), Json{{"at", Hex(v)}}});
        break;
      }
      std::string text = fmt::format("-> {:#x}", *stored);
      Json json = {{"at", Hex(v)}, {"out", Hex(*stored)}};
      if (auto interface = InterfaceName(c, *stored)) {
        text += " (" + *interface + ")";
        json["interface"] = *interface;
      }
      out.push_back({std::string(param.name), text, json});
      break;
    }
    case ParamKind::Self:
      if (auto interface = InterfaceName(c, v))
        out.push_back({std::string(param.name), *interface, *interface});
      else
        out.push_back(Plain(param.name, v));
      break;
    case ParamKind::Name:
      out.push_back(Name(c, param.name, v));
      break;
    case ParamKind::SizeInOut: {
      const auto after = PeekPointer(c, v);
      if (!before || !after) {
        out.push_back(Plain(param.name, v));
        break;
      }
      const std::uint64_t offered = before.value_or(0), left = after.value_or(0);
      out.push_back({std::string(param.name), fmt::format("{} -> {}", offered, left),
                     Json{{"in", offered}, {"out", left}}});
      break;
    }
    case ParamKind::BufferIn:
    case ParamKind::BufferOut: {
      const std::optional<unsigned> size_param = SizeParam(info);
      std::optional<std::uint64_t> size;
      if (size_param && param.kind == ParamKind::BufferIn && *size_param < in.size())
        size = in[*size_param];
      if (size_param && param.kind == ParamKind::BufferOut && filled)
        size = PeekPointer(c, args[*size_param]);
      if (v == 0)
        out.push_back({std::string(param.name), "NULL", nullptr});
      else if (!size)
        out.push_back(
            {std::string(param.name), fmt::format("{:#x} (not filled)", v), Json{{"at", Hex(v)}}});
      else
        out.push_back(Bytes(c, param.name, v, *size));
      break;
    }
    }
  }
  return out;
}

std::string ResultText(const ServiceInfo &info, std::uint64_t result) {
  if (info.result == ResultKind::Value)
    return Hex(result);
  return StatusNameOrNumber(static_cast<EFI_STATUS>(result));
}

nlohmann::ordered_json ResultJson(const ServiceInfo &info, std::uint64_t result) {
  if (info.result == ResultKind::Value)
    return result;
  return StatusNameOrNumber(static_cast<EFI_STATUS>(result));
}

} // namespace pei
