/*
 * Turns a scenario's variables into a flash image by appending authenticated records to an empty
 * variable-store template. RealStoreCannotExpress works on the scenario alone and turns away what
 * flash records cannot represent, while WriteVariableStore checks the template and the room left.
 * The writer parses the template to find the store, lays the records out back to back in a copy,
 * then parses that copy again and compares it with the input. An image is returned only when that
 * comparison holds; otherwise the result carries an error and no bytes.
 */
#include "VariableStoreImage.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "FirmwareReader.h"
#include "Guid.h"
#include "LittleEndian.h"
#include "Utf16.h"
#include "VariableStoreFormat.h"

namespace ovmf {

namespace {

namespace vs = fv::varstore;

// Every record as the model's store holds a variable: non-volatile,
// boot-service and runtime access, completely added.
constexpr std::uint32_t kAttributes =
    vs::kNonVolatile | vs::kBootServiceAccess | vs::kRuntimeAccess;
constexpr const vs::RecordLayout &kRecord = vs::kAuthenticatedRecord;

// Unpadded length of a record: header, name with its two-byte terminator, data. The name "Ab" with
// 3 data bytes takes 2 * 3 + 3 = 9 bytes beyond the header.
std::size_t RecordBytes(const std::u16string &name, const pei::ScenarioVariable &v) {
  return kRecord.header_size + 2 * (name.size() + 1) + v.data.size();
}

// The template's variable store, as the firmware library reads it.
struct TemplateStore {
  const fv::VariableStore *store = nullptr;
  std::size_t at = 0; // of the store, in the file
};

// The first store found wins, and later volumes are passed over. The returned pointer reaches into
// `image`, so the image has to outlive it.
TemplateStore FindStore(const fv::FirmwareImage &image) {
  TemplateStore found;
  fv::ForEachVolume(image.volumes, [&](const fv::Volume &v) {
    if (found.store == nullptr && v.variable_store) {
      found.store = &*v.variable_store;
      found.at = static_cast<std::size_t>(v.offset + v.variable_store->offset);
    }
  });
  return found;
}

} // namespace

std::optional<std::string> RealStoreCannotExpress(const pei::Scenario &s) {
  if (s.service_status.count(pei::Service::GetVariable))
    return "service_status.GetVariable: a real store forces no status";
  // Keyed by name and GUID together, so one name may appear under two GUIDs; only an exact repeat
  // of the pair is refused.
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
  const fv::FirmwareImage read = fv::ReadFirmware(tmpl);
  const TemplateStore found = FindStore(read);
  if (found.store == nullptr) {
    result.error = "the variable-store template has no variable store";
    return result;
  }
  const fv::VariableStore &store = *found.store;
  if (!read.ok() || !store.authenticated || store.format != vs::kStoreFormatted ||
      store.state != vs::kStoreHealthy) {
    result.error = "the template's store is not a sound, formatted, healthy authenticated store";
    return result;
  }
  // Records are written from directly behind the store header, which would overwrite existing
  // variables if the template held some.
  if (!store.variables.empty() || store.free_offset != vs::kStoreHeaderSize) {
    result.error = "the template's store is not empty";
    return result;
  }
  const std::size_t end = found.at + store.size;
  std::vector<std::uint8_t> out(tmpl.begin(), tmpl.end());
  std::size_t at = found.at + vs::kStoreHeaderSize;
  for (const pei::ScenarioVariable &v : variables) {
    const std::u16string name = pei::ToUtf16(v.name);
    // Checked before a byte of the record is written. `at` may already lie past `end` through the
    // previous record's padding, and then this fails too.
    if (at + RecordBytes(name, v) > end) {
      result.error = "the variables do not fit in the store";
      return result;
    }
    const std::span<std::uint8_t> record(out.data() + at, RecordBytes(name, v));
    // Header fields not set below stay zero, whatever bytes the template had there.
    std::fill(record.begin(), record.begin() + kRecord.header_size, 0);
    le::Write(record.subspan(vs::kStartIdOffset, 2), vs::kStartId);
    record[vs::kStateOffset] = vs::kStateAdded;
    le::Write(record.subspan(vs::kAttributesOffset, 4), kAttributes);
    // The stored name size is in bytes and includes the terminator: 6 for "Ab".
    le::Write(record.subspan(kRecord.name_size_offset, 4), 2 * (name.size() + 1));
    le::Write(record.subspan(kRecord.data_size_offset, 4), v.data.size());
    const std::array<std::uint8_t, 16> guid = pei::GuidToBytes(v.guid);
    std::copy(guid.begin(), guid.end(), record.begin() + kRecord.guid_offset);
    const std::vector<std::uint8_t> name_bytes = utf16::ToBytesZ(name);
    std::copy(name_bytes.begin(), name_bytes.end(), record.begin() + kRecord.header_size);
    std::copy(v.data.begin(), v.data.end(),
              record.begin() + kRecord.header_size + name_bytes.size());
    // Rounds up to the next record boundary, counted from the start of the file. With an alignment
    // of 4, a 69-byte record at 100 ends at 169 and the next starts at 172. The mask needs a power
    // of two.
    at = (at + record.size() + vs::kRecordAlignment - 1) & ~(vs::kRecordAlignment - 1);
  }
  // What the firmware will walk must read back as exactly these variables.
  const fv::FirmwareImage written = fv::ReadFirmware(out);
  const TemplateStore back = FindStore(written);
  // The count is compared first, because the loop below indexes both lists with the same `i`.
  bool same =
      written.ok() && back.store != nullptr && back.store->variables.size() == variables.size();
  for (std::size_t i = 0; same && i < variables.size(); ++i) {
    const fv::Variable &r = back.store->variables[i];
    same = r.Live() && r.attributes == kAttributes && pei::SameGuid(r.guid, variables[i].guid) &&
           pei::ToUtf16(r.name) == pei::ToUtf16(variables[i].name) &&
           std::equal(r.data.begin(), r.data.end(), variables[i].data.begin(),
                      variables[i].data.end());
  }
  if (!same) {
    result.error = "the written store does not read back as the scenario's variables";
    return result;
  }
  result.vars = std::move(out);
  return result;
}

} // namespace ovmf
