#include "VariableStoreImage.h"

#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "Guid.h"

namespace ovmf {

namespace {

// The template: a volume header of 0x48 bytes, then the store header.
constexpr std::size_t kStoreOffset = 0x48;
constexpr std::size_t kStoreHeaderBytes = 28;
constexpr std::uint8_t kStoreFormatted = 0x5A;
constexpr std::uint8_t kStoreHealthy = 0xFE;
constexpr EFI_GUID kAuthenticatedStore = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
// One record: StartId, State, Reserved, Attributes, MonotonicCount,
// TimeStamp, PubKeyIndex, NameSize, DataSize, VendorGuid; then the name
// (with its terminator) and the data, the next record 4-aligned.
constexpr std::size_t kRecordHeaderBytes = 60;
constexpr std::uint16_t kStartId = 0x55AA;
constexpr std::uint8_t kVariableAdded = 0x3F;
constexpr std::uint32_t kAttributes = 0x7; // non-volatile, boot service, runtime: as the model's

std::size_t RecordBytes(const pei::ScenarioVariable &v) {
  return kRecordHeaderBytes + 2 * (pei::ToUtf16(v.name).size() + 1) + v.data.size();
}

void Put(std::vector<std::uint8_t> &out, std::size_t at, std::uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i)
    v |= std::uint32_t{in[at + i]} << (8 * i);
  return v;
}

} // namespace

std::optional<std::string> RealStoreCannotExpress(const pei::Scenario &s) {
  if (s.service_status.count("GetVariable"))
    return "service_status.GetVariable: a real store forces no status";
  std::set<std::pair<std::u16string, std::string>> seen;
  for (std::size_t i = 0; i < s.variables.size(); ++i) {
    const pei::ScenarioVariable &v = s.variables[i];
    if (v.status)
      return fmt::format("variables[{}].status: a real store forces no status", i);
    if (v.name.empty())
      return fmt::format("variables[{}].name: a real store holds no empty name", i);
    if (!seen.insert({pei::ToUtf16(v.name), pei::FormatGuid(v.guid)}).second)
      return fmt::format("variables[{}]: a real store holds one variable of a name", i);
  }
  return std::nullopt;
}

StoreImage WriteVariableStore(std::span<const std::uint8_t> tmpl,
                              const std::vector<pei::ScenarioVariable> &variables) {
  StoreImage result;
  if (tmpl.size() < kStoreOffset + kStoreHeaderBytes ||
      std::memcmp(tmpl.data() + 0x28, "_FVH", 4) != 0) {
    result.error = "the variable-store template has no volume header";
    return result;
  }
  EFI_GUID store;
  std::memcpy(&store, tmpl.data() + kStoreOffset, sizeof store);
  const std::size_t store_size = Get32(tmpl, kStoreOffset + 16);
  if (!pei::SameGuid(store, kAuthenticatedStore) || tmpl[kStoreOffset + 20] != kStoreFormatted ||
      tmpl[kStoreOffset + 21] != kStoreHealthy || kStoreOffset + store_size > tmpl.size()) {
    result.error = "the template's store is not a formatted, healthy authenticated store";
    return result;
  }
  const std::size_t first = kStoreOffset + kStoreHeaderBytes;
  const std::size_t end = kStoreOffset + store_size;
  for (std::size_t i = first; i < end; ++i) {
    if (tmpl[i] != 0xFF) {
      result.error = "the template's store is not empty";
      return result;
    }
  }
  std::vector<std::uint8_t> out(tmpl.begin(), tmpl.end());
  std::size_t at = first;
  for (const pei::ScenarioVariable &v : variables) {
    if (at + RecordBytes(v) > end) {
      result.error = "the variables do not fit in the store";
      return result;
    }
    const std::u16string name = pei::ToUtf16(v.name);
    std::fill(out.begin() + at, out.begin() + at + kRecordHeaderBytes, 0);
    Put(out, at, kStartId, 2);
    out[at + 2] = kVariableAdded;
    Put(out, at + 4, kAttributes, 4);
    Put(out, at + 36, 2 * (name.size() + 1), 4);
    Put(out, at + 40, v.data.size(), 4);
    std::memcpy(out.data() + at + 44, &v.guid, sizeof v.guid);
    std::size_t p = at + kRecordHeaderBytes;
    for (char16_t c : name) {
      Put(out, p, c, 2);
      p += 2;
    }
    Put(out, p, 0, 2);
    p += 2;
    std::copy(v.data.begin(), v.data.end(), out.begin() + p);
    at = (p + v.data.size() + 3) & ~std::size_t{3};
  }
  result.vars = std::move(out);
  return result;
}

} // namespace ovmf
