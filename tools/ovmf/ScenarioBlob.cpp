/*
 * Packs a scenario into one contiguous byte buffer for the harness: a header, then the token
 * table, the variable records and the hash source records. Space for the header is reserved first
 * and filled last, because its counts, offsets and total size are known only once everything else
 * is appended. InexpressibleKey belongs before ScenarioBlob: the packing step reports no errors,
 * leaves out a forced service that has no slot and cuts the pool size to 32 bits.
 */
#include "ScenarioBlob.h"

#include <cstddef>
#include <cstring>
#include <set>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "LittleEndian.h"
#include "PlatformTokens.h"
#include "ScenarioBlobFormat.h"
#include "Utf16.h"

namespace ovmf {

namespace {

void Align4(std::vector<std::uint8_t> &out) {
  // Rounds the size up to a multiple of 4 with zero bytes: 13 becomes 16, while 16 stays as it is.
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
}

// A record's bytes as the harness's declaration lays them out (the host is
// little-endian, as the harness is), copied, never cast onto the buffer.
template <typename Record> void Put(std::span<std::uint8_t> out, const Record &record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::memcpy(out.first(sizeof record).data(), &record, sizeof record);
}

template <typename Record> void Append(std::vector<std::uint8_t> &out, const Record &record) {
  out.resize(out.size() + sizeof record);
  // The span is taken after the resize, which may have moved the buffer; a span or pointer into
  // `out` from before an Append must not be used after it.
  Put(std::span(out).last(sizeof record), record);
}

// A record's RecordSize, its first field, once its end is known.
void SetRecordSize(std::vector<std::uint8_t> &out, std::size_t start) {
  static_assert(offsetof(BLOB_VARIABLE, RecordSize) == 0 && offsetof(BLOB_BYTES, RecordSize) == 0);
  // The size runs from `start` to the current end of the buffer, so this must follow the record's
  // last byte and its padding.
  le::Write(std::span(out).subspan(start, 4), out.size() - start);
}

std::uint32_t TokenKindCode(pei::TokenKind kind) {
  switch (kind) {
  case pei::TokenKind::Uint8:
    return BLOB_TOKEN_UINT8;
  case pei::TokenKind::Boolean:
    return BLOB_TOKEN_BOOLEAN;
  case pei::TokenKind::Pointer:
    return BLOB_TOKEN_POINTER;
  }
  // The switch has no default, so a compiler can warn about a kind added later; a value outside
  // the enumeration ends up here.
  return BLOB_TOKEN_UNKNOWN;
}

// The harness's slot for each service a scenario may force.
constexpr std::optional<BlobForcedService> ForcedService(pei::Service service) {
  switch (service) {
  case pei::Service::InstallPpi:
    return BLOB_FORCE_INSTALL_PPI;
  case pei::Service::LocatePpi:
    return BLOB_FORCE_LOCATE_PPI;
  case pei::Service::NotifyPpi:
    return BLOB_FORCE_NOTIFY_PPI;
  case pei::Service::AllocatePool:
    return BLOB_FORCE_ALLOCATE_POOL;
  case pei::Service::GetVariable:
    return BLOB_FORCE_GET_VARIABLE;
  default:
    // No slot: InexpressibleKey turns this into a refusal that names the service.
    return std::nullopt;
  }
}

// The harness serves exactly what the services table lets a scenario force.
static_assert([] {
  // Checked at compile time: a service made forcible in the table without a case above, or the
  // reverse, stops the build, as does a count that differs from the number of slots.
  unsigned slots = 0;
  for (const pei::ServiceInfo &info : pei::kServices) {
    if (ForcedService(info.service).has_value() != (info.forcing == pei::Forcing::Yes))
      return false;
    slots += ForcedService(info.service).has_value();
  }
  return slots == BLOB_FORCED_SERVICES;
}());

// The token table, then every token a failure or a size is forced on that
// the table lacks (the harness answers those as unknown).
std::vector<BLOB_TOKEN> Tokens(const pei::Scenario &s) {
  std::vector<BLOB_TOKEN> tokens;
  std::set<std::uint64_t> seen;
  for (const pei::TokenSpec &t : pei::PlatformTokenTable()) {
    tokens.push_back({t.number, TokenKindCode(t.kind), t.max_size, 0, 0, 0});
    seen.insert(t.number);
  }
  // Finds a token's row, adding one of unknown kind the first time a number is seen. The reference
  // holds only until the next call, since adding a row may move the vector.
  auto entry = [&](std::uint64_t number) -> BLOB_TOKEN & {
    if (seen.insert(number).second)
      tokens.push_back({static_cast<UINT32>(number), BLOB_TOKEN_UNKNOWN, 0, 0, 0, 0});
    for (BLOB_TOKEN &t : tokens) {
      if (t.Number == number)
        return t;
    }
    return tokens.back();
  };
  for (const auto &[token, status] : s.pcd_fail) {
    BLOB_TOKEN &t = entry(token);
    // Flags are added, not assigned: a token named in both maps carries the forced status and the
    // forced size in one row, and a token from the table keeps its kind and maximum size.
    t.Flags |= BLOB_TOKEN_FORCED;
    t.ForcedStatus = status;
  }
  for (const auto &[token, size] : s.pcd_size_out) {
    BLOB_TOKEN &t = entry(token);
    t.Flags |= BLOB_TOKEN_SIZE_OUT;
    t.SizeOut = static_cast<UINT32>(size); // the module's UINTN is 32 bits
  }
  return tokens;
}

} // namespace

// Returns the first reason the scenario cannot be packed faithfully, or nothing when it can.
std::optional<std::string> InexpressibleKey(const pei::Scenario &s) {
  for (const auto &[service, status] : s.service_status) {
    (void)status;
    if (!ForcedService(service)) {
      return fmt::format("service_status.{}: the harness cannot force this service",
                         pei::Info(service).name);
    }
  }
  // 0xFFFFFFFF still passes; 0x100000000 is the first value refused, as the cast in ScenarioBlob
  // would make it 0.
  if (s.pool_bytes > 0xFFFFFFFFull)
    return "pool_bytes: beyond what the harness's 32-bit pool account holds";
  return std::nullopt;
}

std::vector<std::uint8_t> ScenarioBlob(const pei::Scenario &s, const EFI_GUID &module_file,
                                       bool real_variable_store) {
  // With the header's room already in the buffer, each out.size() taken below is an offset from
  // the start of the blob.
  std::vector<std::uint8_t> out(sizeof(SCENARIO_BLOB_HEADER), 0);
  SCENARIO_BLOB_HEADER h{};
  {
    h.Magic = SCENARIO_BLOB_MAGIC;
    h.Version = SCENARIO_BLOB_VERSION;
    auto flag = [&](bool on, UINT32 bit) { h.Flags |= on ? bit : 0; };
    flag(s.variable_service, BLOB_VARIABLE_SERVICE);
    flag(s.pcd_service, BLOB_PCD_SERVICE);
    flag(s.register_value.has_value(), BLOB_REGISTER);
    flag(s.hash_source.has_value(), BLOB_HASH_SOURCE);
    flag(s.hash_source && s.hash_source->install == pei::InstallTime::After,
         BLOB_HASH_SOURCE_AFTER);
    flag(s.null_interfaces.count(pei::NullablePpi::Variable) != 0, BLOB_NULL_VARIABLE);
    flag(s.null_interfaces.count(pei::NullablePpi::Pcd) != 0, BLOB_NULL_PCD);
    flag(s.null_interfaces.count(pei::NullablePpi::Register) != 0, BLOB_NULL_REGISTER);
    flag(s.null_interfaces.count(pei::NullablePpi::HashSource) != 0, BLOB_NULL_HASH_SOURCE);
    flag(real_variable_store, BLOB_REAL_VARIABLE_STORE);
    // An absent value is stored as 0, so BLOB_REGISTER is what tells it from a register that
    // really holds 0.
    h.RegisterValue = s.register_value.value_or(0);
    h.PoolBytes = static_cast<UINT32>(s.pool_bytes);
    for (const auto &[service, status] : s.service_status) {
      if (auto code = ForcedService(service)) {
        // One bit per slot, slot 3 giving 0x8, so a status of 0 can be forced and still differ
        // from a service left alone.
        h.ForcedMask |= 1u << *code;
        h.Forced[*code] = status;
      }
    }
    h.ModuleFile = module_file;
  }

  const std::vector<BLOB_TOKEN> tokens = Tokens(s);
  // Each section's offset is taken before its first record, so it is set even when the section is
  // empty and its count is 0.
  const std::size_t token_offset = out.size();
  for (const BLOB_TOKEN &t : tokens)
    Append(out, t);

  const std::size_t variable_offset = out.size();
  for (const pei::ScenarioVariable &v : s.variables) {
    const std::u16string name = pei::ToUtf16(v.name);
    const std::size_t start = out.size();
    BLOB_VARIABLE record{};
    // Counts UTF-16 units, not bytes: a five-letter ASCII name gives 5.
    record.NameChars = static_cast<UINT32>(name.size());
    record.DataSize = static_cast<UINT32>(v.data.size());
    // The flag marks a status as given, even where its value is 0.
    record.Flags = v.status ? BLOB_VARIABLE_STATUS : 0;
    record.Status = v.status.value_or(0);
    record.Attributes = 0x7; // non-volatile, boot service, runtime: as the model's store
    record.Guid = v.guid;
    Append(out, record);
    const std::vector<std::uint8_t> name_bytes = utf16::ToBytes(name);
    out.insert(out.end(), name_bytes.begin(), name_bytes.end());
    out.insert(out.end(), v.data.begin(), v.data.end());
    // Padding comes before the size is set, so RecordSize covers it, while DataSize keeps the
    // data's true length. The next record then starts on a 4-byte boundary.
    Align4(out);
    SetRecordSize(out, start);
  }

  const std::size_t hash_offset = out.size();
  std::uint32_t hash_count = 0;
  if (s.hash_source) {
    // Pointers spare copying the byte vectors, which belong to the scenario; the main interface
    // goes first, then the extra instances in their order.
    std::vector<const std::vector<std::uint8_t> *> instances = {&s.hash_source->interface};
    for (const auto &extra : s.hash_source->extra_instances)
      instances.push_back(&extra);
    for (const auto *bytes : instances) {
      const std::size_t start = out.size();
      // RecordSize is 0 only until SetRecordSize fills it in below; the second field is the length
      // without padding.
      Append(out, BLOB_BYTES{0, static_cast<UINT32>(bytes->size())});
      out.insert(out.end(), bytes->begin(), bytes->end());
      Align4(out);
      SetRecordSize(out, start);
      ++hash_count;
    }
  }

  // Taken after the last append, so it covers the header, all sections and their padding.
  h.TotalSize = static_cast<UINT32>(out.size());
  h.TokenCount = static_cast<UINT32>(tokens.size());
  h.TokenOffset = static_cast<UINT32>(token_offset);
  h.VariableCount = static_cast<UINT32>(s.variables.size());
  h.VariableOffset = static_cast<UINT32>(variable_offset);
  h.HashCount = hash_count;
  h.HashOffset = static_cast<UINT32>(hash_offset);
  // Overwrites the zeros reserved at the start and leaves the buffer's size unchanged.
  Put(out, h);
  return out;
}

} // namespace ovmf
