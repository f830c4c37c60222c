/*
 * Walks the variable store inside a volume's bytes and reports what is malformed as findings.
 * ReadVariableStore checks the store header, then steps from record to record; where the next
 * record starts follows from the sizes in the current one, so the walk ends as soon as a header or
 * its sizes no longer fit. The state helpers split a state byte into how far the write got and two
 * deletion bits, which Live, the duplicate check and the state names share. Data and timestamps
 * are spans into the volume, so its bytes must outlive the result.
 */
#include "VariableStoreReader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "ByteView.h"
#include "Guid.h"
#include "Utf16.h"
#include "VariableStoreFormat.h"

namespace fv {
namespace {

namespace vs = varstore;

// Far more than any store holds; a hostile one of tiny records stops here.
constexpr std::size_t kMaxVariables = 65536;

// The state with its deletion bits set again: what the write had reached.
constexpr std::uint8_t WriteStage(std::uint8_t state) {
  // 0xFE & 0xFD is 0xFC, so the complement, cast back to 8 bits, is 0x03: 0x3C, an added record
  // with both deletion bits cleared, becomes 0x3F.
  return state | static_cast<std::uint8_t>(~(vs::kStateInDeletedTransition & vs::kStateDeleted));
}
constexpr bool Deleted(std::uint8_t state) {
  return (state & static_cast<std::uint8_t>(~vs::kStateDeleted)) == 0;
}
// Tests bit 0 alone, so it also holds for 0x3C, which is deleted already; a caller that means the
// transition only must ask Deleted first.
constexpr bool BeingDeleted(std::uint8_t state) {
  return (state & static_cast<std::uint8_t>(~vs::kStateInDeletedTransition)) == 0;
}
// Deletion bits do not matter here, only the stage: 0x7E has stage 0x7F and passes, while 0xBF has
// bit 6 cleared before bit 7 and is refused.
constexpr bool KnownState(std::uint8_t state) {
  const std::uint8_t stage = WriteStage(state);
  return stage == 0xFF || stage == vs::kStateHeaderValidOnly || stage == vs::kStateAdded;
}

EFI_GUID GuidAt(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return pei::GuidFromBytes(bytes.subspan(static_cast<std::size_t>(at)).first<16>());
}

// The record's name as stored: a finding when NameSize is not the name with
// its NUL, or the units are no text.
void ReadName(Variable &v, std::span<const std::uint8_t> bytes, const std::string &here,
              pe::FindingList &findings) {
  // v.name stays empty on this return and the next, which also keeps the record out of the
  // duplicate check.
  if (v.name_size == 0 || v.name_size % 2 != 0) {
    findings.Add("var-name", fmt::format("{}: NameSize {} is not a whole number of UTF-16 units "
                                         "with a NUL",
                                         here, v.name_size));
    return;
  }
  const std::optional<utf16::Decoded> name = utf16::FromBytesZ(bytes);
  if (!name) {
    findings.Add("var-name",
                 fmt::format("{}: no NUL within its NameSize of {} bytes", here, v.name_size));
    return;
  }
  v.name = name->utf8;
  std::uint64_t units = 0; // before the NUL
  // Counts on the raw bytes, since UTF-8 text can differ in length from its UTF-16 units. The loop
  // has no bound of its own and relies on the NUL that FromBytesZ found. ORing both bytes stops it
  // at a zero unit, not at the zero high byte of a plain letter.
  while ((bytes[2 * units] | bytes[2 * units + 1]) != 0)
    ++units;
  // "Boot" has 4 units and needs 2 * (4 + 1) = 10 bytes; with a NameSize of 12 the finding says it
  // ends 2 bytes early. The name is kept either way.
  if (2 * (units + 1) != v.name_size) {
    findings.Add("var-name", fmt::format("{}: the name \"{}\" ends {} bytes before its NameSize "
                                         "of {}",
                                         here, v.name, v.name_size - 2 * (units + 1), v.name_size));
  }
  if (name->lone_surrogates != 0) {
    findings.Add("var-name", fmt::format("{}: the name holds {} unpaired UTF-16 surrogate{}, the "
                                         "first at unit {}",
                                         here, name->lone_surrogates,
                                         name->lone_surrogates == 1 ? "" : "s", *name->first_lone));
  }
}

} // namespace

// 0x3F and 0x3E are live; 0x3D and 0x3C are deleted, and 0x7F has only its header written.
bool Variable::Live() const {
  return WriteStage(state) == vs::kStateAdded && !Deleted(state);
}

std::string VariableStateName(std::uint8_t state) {
  if (!KnownState(state))
    return "unknown";
  std::string name;
  switch (WriteStage(state)) {
  case 0xFF:
    name = "header being written";
    break;
  case vs::kStateHeaderValidOnly:
    name = "header valid only";
    break;
  default:
    name = "added";
    break;
  }
  // Deleted is asked before BeingDeleted because 0x3C satisfies both. 0x7D reads "header valid
  // only, deleted", while an added record becomes plain "deleted".
  if (Deleted(state))
    return name == "added" ? "deleted" : name + ", deleted";
  if (BeingDeleted(state))
    return name + ", being deleted";
  return name;
}

std::string VariableAttributesText(std::uint32_t attributes) {
  static constexpr std::pair<std::uint32_t, const char *> kNames[] = {
      {vs::kNonVolatile, "NV"},
      {vs::kBootServiceAccess, "BS"},
      {vs::kRuntimeAccess, "RT"},
      {vs::kHardwareErrorRecord, "HR"},
      {vs::kAuthenticatedWriteAccess, "AW"},
      {vs::kTimeBasedAuthenticatedWriteAccess, "AT"},
      {vs::kAppendWrite, "AP"}};
  std::string text;
  std::uint32_t rest = attributes;
  for (const auto &[bit, name] : kNames) {
    if ((attributes & bit) == 0)
      continue;
    text += text.empty() ? name : std::string(" ") + name;
    rest &= ~bit;
  }
  // Bits without a name are still shown: 0x87 gives "NV BS RT 0x80".
  if (rest != 0)
    text += fmt::format("{}0x{:X}", text.empty() ? "" : " ", rest);
  return text.empty() ? "none" : text;
}

std::optional<VariableStore> ReadVariableStore(std::span<const std::uint8_t> volume,
                                               std::uint64_t at, const std::string &where,
                                               pe::FindingList &findings) {
  const pe::ByteView view(volume);
  const std::string here = fmt::format("{}: variable store at 0x{:X}", where, at);
  // The header fields below are dereferenced and indexed without another check, so this one has to
  // cover all 28 bytes.
  if (!view.Contains(at, vs::kStoreHeaderSize)) {
    findings.Add("var-store-header", fmt::format("{}: its {}-byte header does not fit in the "
                                                 "volume",
                                                 here, vs::kStoreHeaderSize));
    return std::nullopt;
  }
  VariableStore store;
  store.offset = at;
  store.signature = GuidAt(volume, at);
  store.authenticated = pei::SameGuid(store.signature, vs::kAuthenticatedStoreGuid);
  if (!store.authenticated && !pei::SameGuid(store.signature, vs::kVariableStoreGuid)) {
    findings.Add("var-store-header",
                 fmt::format("{}: signature {} is neither a plain nor an authenticated store's",
                             here, pei::FormatGuid(store.signature)));
    return std::nullopt;
  }
  store.size = *view.U32(at + vs::kStoreSizeOffset);
  store.format = volume[at + vs::kStoreFormatOffset];
  store.state = volume[at + vs::kStoreStateOffset];
  // A Size past the volume is read as far as the volume goes.
  std::uint64_t end = store.size;
  if (store.size < vs::kStoreHeaderSize || !view.Contains(at, store.size)) {
    findings.Add("var-store-size", fmt::format("{}: Size 0x{:X} does not fit between its header "
                                               "and the volume's end (0x{:X} bytes)",
                                               here, store.size, view.size() - at));
    // store.size keeps the stored value; only `end` is clamped. A Size of 10 gives 28, so the
    // record loop does not start; a Size of 0x20000 with 0x10000 bytes left in the volume gives
    // 0x10000.
    end = std::max<std::uint64_t>(vs::kStoreHeaderSize,
                                  std::min<std::uint64_t>(store.size, view.size() - at));
  }
  // Stands unless the loop meets free space or a record it cannot get past, and then moves back to
  // that offset.
  store.free_offset = end;
  if (store.format != vs::kStoreFormatted) {
    findings.Add("var-store-header", fmt::format("{}: not formatted (Format 0x{:02X}): its "
                                                 "records are not read",
                                                 here, store.format));
    return store;
  }
  if (store.state != vs::kStoreHealthy) {
    findings.Add("var-store-header",
                 fmt::format("{}: not healthy (State 0x{:02X})", here, store.state));
  }

  const std::span<const std::uint8_t> bytes = volume.subspan(at, end);
  const pe::ByteView sv(bytes);
  const vs::RecordLayout &layout = vs::Layout(store.authenticated);
  std::map<std::pair<std::string, std::string>, std::uint64_t> live; // name, GUID -> offset
  std::uint64_t next = vs::kStoreHeaderSize;
  while (next < end) {
    if (store.variables.size() == kMaxVariables) {
      findings.Add("read-limit",
                   fmt::format("{}: more than {} records, the rest not read", here, kMaxVariables));
      return store;
    }
    const std::string record = fmt::format("{}, record at 0x{:X}", here, next);
    const std::optional<std::uint16_t> start = sv.U16(next + vs::kStartIdOffset);
    if (!start || *start != vs::kStartId) {
      store.free_offset = next;
      const auto rest = bytes.subspan(next);
      const auto dirty =
          std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0xFF; });
      if (dirty != rest.end()) {
        findings.Add("var-free-space",
                     fmt::format("{}: byte 0x{:02X} at 0x{:X} of the free space from 0x{:X} is "
                                 "neither erased nor a record",
                                 here, *dirty, next + (dirty - rest.begin()), next));
      }
      return store;
    }
    if (!sv.Contains(next, layout.header_size)) {
      findings.Add("var-header", fmt::format("{}: its {}-byte header runs past the store's end "
                                             "at 0x{:X}",
                                             record, layout.header_size, end));
      store.free_offset = next;
      return store;
    }
    Variable v;
    v.offset = next;
    v.state = bytes[next + vs::kStateOffset];
    v.attributes = *sv.U32(next + vs::kAttributesOffset);
    v.name_size = *sv.U32(next + layout.name_size_offset);
    v.data_size = *sv.U32(next + layout.data_size_offset);
    v.guid = GuidAt(bytes, next + layout.guid_offset);
    if (store.authenticated) {
      v.monotonic_count = le::Read(*sv.Bytes(next + vs::kMonotonicCountOffset, 8));
      v.timestamp = *sv.Bytes(next + vs::kTimeStampOffset, vs::kTimeStampSize);
      v.pubkey_index = *sv.U32(next + vs::kPubKeyIndexOffset);
    }
    const std::uint64_t name_at = next + layout.header_size;
    const std::uint64_t data_at = name_at + v.name_size;
    // Widening NameSize makes the sum 64-bit; in 32 bits 0xFFFFFFFF + 1 would wrap to 0 and pass.
    // Sizes that do not fit leave no place to look for the next header, so the walk ends, but the
    // record is kept with its header fields and an empty name and data.
    if (!sv.Contains(name_at, std::uint64_t{v.name_size} + v.data_size)) {
      findings.Add("var-size", fmt::format("{}: NameSize {} and DataSize {} run past the store's "
                                           "end at 0x{:X}",
                                           record, v.name_size, v.data_size, end));
      store.free_offset = next;
      store.variables.push_back(std::move(v));
      return store;
    }
    ReadName(v, *sv.Bytes(name_at, v.name_size), record, findings);
    v.data = *sv.Bytes(data_at, v.data_size);
    if (!KnownState(v.state)) {
      findings.Add("var-state", fmt::format("{}: state 0x{:02X} is not one a write or a deletion "
                                            "leaves",
                                            record, v.state));
    }
    // Live also accepts a record being deleted, so that state is excluded here: an old copy in
    // transition may stand beside its replacement without counting as a duplicate.
    if (v.Live() && !BeingDeleted(v.state) && !v.name.empty()) {
      const auto key = std::pair(v.name, pei::FormatGuid(v.guid));
      if (auto [it, added] = live.emplace(key, next); !added) {
        findings.Add("var-duplicate",
                     fmt::format("{}: a second live \"{}\" {}, the first at 0x{:X}", record, v.name,
                                 key.second, it->second));
      }
    }
    // Rounds up to a multiple of 4. A plain record at 28 with a 10-byte name and 1 data byte ends
    // at 28 + 32 + 10 + 1 = 71, and (71 + 3) / 4 * 4 = 72. Each pass advances by at least a
    // header, so the loop ends.
    next = (data_at + v.data_size + vs::kRecordAlignment - 1) / vs::kRecordAlignment *
           vs::kRecordAlignment;
    store.variables.push_back(std::move(v));
  }
  return store;
}

} // namespace fv
