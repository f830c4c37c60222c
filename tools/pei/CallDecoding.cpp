/*
 * Turns the raw argument words of a service call into typed values for the trace. ReadInValues has
 * to run before the service does, to save sizes the service may overwrite; DecodeArguments runs
 * afterwards and combines those with what memory holds by then. The helpers in the unnamed
 * namespace peek at memory and give up quietly, so an argument that cannot be followed falls back
 * to its plain address. Names come from the GUID table, the PPI database and the code namer, the
 * last two being optional.
 */
#include "CallDecoding.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "Guid.h"
#include "KnownGuids.h"
#include "LittleEndian.h"

namespace pei {

namespace {

// Enough of a buffer to recognise it; the report holds published values whole.
constexpr std::size_t kBufferBytesShown = 64;
// These caps end a walk through memory that holds no terminator: a name is cut after 128 units, a
// list after 8 entries.
constexpr unsigned kNameCharsRead = 128;
constexpr unsigned kListEntriesRead = 8;

// The size is checked before the span is formed, so the read cannot run past the local buffer.
// Missing memory, a null address and a refused peek all give nothing.
std::optional<std::uint64_t> PeekUint(const DecodeContext &c, Address address, unsigned size) {
  std::array<std::uint8_t, 8> bytes{};
  if (c.memory == nullptr || address == 0 || size > bytes.size() ||
      !c.memory->Peek(address, std::span(bytes.data(), size)))
    return std::nullopt;
  return le::Read(std::span(bytes.data(), size));
}

// Memory is tested here as well because PointerSize is called on it before PeekUint gets to make
// its own test.
std::optional<std::uint64_t> PeekPointer(const DecodeContext &c, Address address) {
  return c.memory != nullptr ? PeekUint(c, address, c.memory->PointerSize()) : std::nullopt;
}

// A GUID that the lookup does not know is still returned, with both names left empty; only an
// unreadable one gives nothing.
std::optional<arg::Guid> PeekGuid(const DecodeContext &c, Address address) {
  std::array<std::uint8_t, 16> bytes{};
  if (c.memory == nullptr || address == 0 || !c.memory->Peek(address, bytes))
    return std::nullopt;
  arg::Guid guid{GuidFromBytes(bytes), {}, {}};
  if (auto names = LookUpGuid(guid.guid)) {
    // The project's short name where it has one; `c_name` is what inspect
    // and EDK II call the same GUID.
    guid.name = names->short_name.empty() ? names->c_name : names->short_name;
    guid.c_name = names->c_name;
  }
  return guid;
}

std::optional<std::string> InterfaceName(const DecodeContext &c, Address address) {
  return c.ppis != nullptr ? pei::InterfaceName(*c.ppis, address) : std::nullopt;
}

// Without a namer, or when it does not know the address, the location carries the address alone.
CodeLocation Code(const DecodeContext &c, Address address) {
  if (c.namer != nullptr && *c.namer) {
    if (std::optional<CodeLocation> where = (*c.namer)(address))
      return *where;
  }
  CodeLocation location;
  location.address = address;
  return location;
}

// A descriptor is three pointer-wide words: flags, the GUID's address, then the PPI or the notify
// function. With 4-byte pointers entry 2 therefore starts at list + 24.
ArgumentValue List(const DecodeContext &c, Address list, bool notify) {
  if (c.memory == nullptr || list == 0)
    return arg::Raw{list};
  const unsigned p = c.memory->PointerSize();
  arg::DescriptorList out;
  for (unsigned i = 0; i < kListEntriesRead; ++i) {
    const Address at = list + std::uint64_t{3} * p * i;
    auto flags = PeekUint(c, at, p);
    auto guid_at = PeekPointer(c, at + p);
    auto third = PeekPointer(c, at + 2 * p);
    // An entry is added only once all three words were read; the entries before it are kept, and
    // the address where reading stopped is noted.
    if (!flags || !guid_at || !third) {
      out.unreadable_at = at;
      break;
    }
    arg::Descriptor &entry = out.entries.emplace_back();
    entry.flags = *flags;
    entry.guid_at = *guid_at;
    entry.guid = PeekGuid(c, *guid_at);
    if (notify)
      entry.notify = Code(c, *third);
    else
      entry.ppi = *third;
    // Tested after the entry is stored, because the terminating descriptor is itself a valid
    // entry.
    if ((*flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0)
      break;
  }
  return out;
}

// A unit that cannot be read before the terminator discards the text gathered so far and leaves
// just the address. A name with no terminator within the limit is returned marked as cut.
ArgumentValue Name(const DecodeContext &c, Address at) {
  arg::Char16Name name;
  for (unsigned i = 0; i < kNameCharsRead; ++i) {
    auto unit = PeekUint(c, at + 2 * i, 2);
    if (!unit)
      return arg::Raw{at};
    if (*unit == 0)
      return name;
    name.units += static_cast<char16_t>(*unit);
  }
  name.cut = true;
  return name;
}

// A size of 100 shows 64 bytes and sets the cut mark; a size of 16 is shown whole. The read covers
// only the bytes shown, so a huge size does not lead to a huge allocation.
ArgumentValue Bytes(const DecodeContext &c, Address at, std::uint64_t size) {
  const std::size_t shown =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kBufferBytesShown));
  arg::Bytes out{std::vector<std::uint8_t>(shown), shown < size};
  if (c.memory == nullptr || at == 0 || !c.memory->Peek(at, out.bytes))
    return arg::Raw{at};
  return out;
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

// The lookup uses the last byte of the call instruction, since the return address may already
// belong to the next line or function. The offset is then moved forward by one to match: for
// return address 0x1005 the namer is asked about 0x1004, and an offset of 0x44 becomes 0x45.
CodeLocation CallerLocation(const CodeNamer &namer, Address return_address) {
  std::optional<CodeLocation> where = namer ? namer(return_address - 1) : std::nullopt;
  CodeLocation caller = where.value_or(CodeLocation{});
  caller.address = return_address;
  caller.offset += where ? 1 : 0;
  return caller;
}

std::optional<std::string> InterfaceName(const PpiDatabase &ppis, Address address) {
  // A PPI can be installed with a null interface, so without this test a null address would be
  // given the name of such a PPI.
  if (address == 0)
    return std::nullopt;
  // When several PPIs share one interface address, the first in installation-list order gives the
  // name.
  for (const InstalledPpi &p : ppis.installed()) {
    if (p.interface == address) {
      auto name = GuidName(p.guid);
      return fmt::format("{} interface", name ? std::string(*name) : FormatGuid(p.guid));
    }
  }
  return std::nullopt;
}

std::vector<std::optional<std::uint64_t>> ReadInValues(const ServiceInfo &info,
                                                       std::span<const std::uint64_t> args,
                                                       const DecodeContext &context) {
  // Entries for other parameter kinds, for arguments not passed and for sizes that cannot be read
  // stay empty, so indexes match the parameter table.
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
    // Callers with no in-out argument pass an empty `in`, hence the bounds test.
    const std::optional<std::uint64_t> before = i < in.size() ? in[i] : std::nullopt;
    // This stays the answer for each case below that cannot decode its argument.
    ArgumentValue value = arg::Raw{v};
    switch (param.kind) {
    case ParamKind::ServicesTable:
      value = arg::ServicesPointer{v, v == c.services_table_pointer};
      break;
    case ParamKind::PpiList:
    case ParamKind::NotifyList:
      value = List(c, v, param.kind == ParamKind::NotifyList);
      break;
    case ParamKind::Guid:
      if (auto guid = PeekGuid(c, v))
        value = std::move(*guid);
      break;
    case ParamKind::Number:
    case ParamKind::Token:
      value = arg::Integer{v, arg::Integer::Form::Decimal};
      break;
    case ParamKind::Index:
      value = arg::Integer{v, arg::Integer::Form::Hex};
      break;
    case ParamKind::Uint8:
      // Only the low byte counts for an 8-bit parameter: 0x1FF decodes as 0xFF.
      value = arg::Integer{static_cast<std::uint8_t>(v), arg::Integer::Form::Byte};
      break;
    case ParamKind::Boolean:
      value = arg::Boolean{static_cast<std::uint8_t>(v)};
      break;
    case ParamKind::PointerOut:
    case ParamKind::AttributesOut: {
      if (v == 0) {
        value = arg::Null{};
        break;
      }
      // Attributes are 4 bytes wide whatever the pointer size; reading a pointer's width there
      // could take in neighbouring bytes.
      const auto stored =
          filled ? (param.kind == ParamKind::AttributesOut ? PeekUint(c, v, 4) : PeekPointer(c, v))
                 : std::nullopt;
      if (!stored)
        value = arg::NotFilled{v};
      else
        value = arg::Output{v, *stored, InterfaceName(c, *stored).value_or("")};
      break;
    }
    case ParamKind::Self:
      if (auto interface = InterfaceName(c, v))
        value = arg::Interface{v, *interface};
      break;
    case ParamKind::Name:
      value = Name(c, v);
      break;
    case ParamKind::SizeInOut: {
      // Read even after a failure, since a failed call may still update the size, as GetVariable
      // does with the size needed when the buffer is too small.
      const auto after = PeekPointer(c, v);
      if (before && after)
        value = arg::SizeInOut{*before, *after};
      break;
    }
    case ParamKind::BufferIn:
    case ParamKind::BufferOut: {
      // An input buffer is measured by the size saved before the call, an output buffer by the
      // size left after it: with 0x100 offered and 0x10 returned, 16 bytes are shown.
      const std::optional<unsigned> size_param = SizeParam(info);
      std::optional<std::uint64_t> size;
      if (size_param && param.kind == ParamKind::BufferIn && *size_param < in.size())
        size = in[*size_param];
      if (size_param && param.kind == ParamKind::BufferOut && filled)
        size = PeekPointer(c, args[*size_param]);
      if (v == 0)
        value = arg::Null{};
      else if (!size)
        value = arg::NotFilled{v};
      else
        value = Bytes(c, v, *size);
      break;
    }
    }
    out.push_back({std::string(param.name), std::move(value)});
  }
  return out;
}

} // namespace pei
