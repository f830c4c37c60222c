/*
 * Turns a stream of random choices into one pei::Scenario. GenerateScenario draws the parts in a
 * fixed order: the variable store, the flags and register, the hash source and pool, then the
 * interfaces to null and the statuses to force. The helpers mix expected values, boundary values
 * and plain noise. They share the entropy source, and a draw moves it on, so adding, dropping or
 * reordering a draw changes the scenario that a given seed yields. ScenarioGenerator::Case starts
 * a fresh source for each index, so no case depends on another.
 */
#include "ScenarioGenerator.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "Guid.h"
#include "ModuleProfile.h"
#include "PiPei.h"
#include "PlatformTokens.h"

namespace fuzz {

namespace {

struct VariableShape {
  std::string name;
  EFI_GUID guid;
  std::uint64_t buffer;
  std::vector<std::uint64_t> offsets; // of the bytes the module publishes, ascending
};

VariableShape ShapeOf(const pei::profile::VariableRead &read) {
  VariableShape shape{pei::profile::NameUtf8(read), read.guid, read.buffer_size, {}};
  for (const pei::profile::PublishedByte &b : read.bytes)
    shape.offsets.push_back(b.offset);
  std::sort(shape.offsets.begin(), shape.offsets.end());
  return shape;
}

// Built on the first call, which is thread-safe for a local static, and kept until the program
// ends, so Variables can hold pointers to it.
const VariableShape &ConfigShape() {
  static const VariableShape shape = ShapeOf(pei::profile::kSecurityConfigVariable);
  return shape;
}

const VariableShape &VbcShape() {
  static const VariableShape shape = ShapeOf(pei::profile::kVbcVariable);
  return shape;
}

constexpr std::uint32_t kErrors[] = {
    EFI_LOAD_ERROR,       EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,   EFI_BAD_BUFFER_SIZE,
    EFI_BUFFER_TOO_SMALL, EFI_NOT_READY,         EFI_DEVICE_ERROR,  EFI_WRITE_PROTECTED,
    EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,         EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION};

// Of eight equal draws, one gives success, two a warning from 1 to 5, one any value with the top
// bit clear, one any value with it set, and the remaining three (5 to 7) a listed error.
std::uint32_t Status(Entropy &e) {
  switch (e.Below(8)) {
  case 0:
    return EFI_SUCCESS;
  case 1:
  case 2:
    return static_cast<std::uint32_t>(e.Between(1, 5)); // the warnings
  case 3:
    // Only the top bit decides; any other value with it clear is a warning.
    return static_cast<std::uint32_t>(e.Below(0x80000000u));
  case 4:
    return static_cast<std::uint32_t>(0x80000000u | e.Below(0x80000000u));
  default:
    return e.Pick(kErrors);
  }
}

std::vector<std::uint8_t> Bytes(Entropy &e, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  switch (e.Below(8)) {
  case 0:
    break; // zeros
  case 1:
    std::fill(out.begin(), out.end(), 0xFF); // erased flash
    break;
  default:
    e.Fill(out);
  }
  return out;
}

// Half the sizes are spread over 0 to 200, the rest sit on a boundary. A published byte at offset
// 10, for example, adds size 10, whose last index is 9, and size 11, the first to include it.
std::uint64_t VariableSize(Entropy &e, const VariableShape &shape) {
  if (e.Percent(50))
    return e.Between(0, 200);
  std::vector<std::uint64_t> edges = {0, 1, shape.buffer - 1, shape.buffer, shape.buffer + 1, 200};
  for (std::uint64_t offset : shape.offsets) {
    edges.push_back(offset);     // just short of the byte
    edges.push_back(offset + 1); // just holds it
  }
  return edges[e.Below(edges.size())];
}

// Needs a non-empty shape name, since two cases touch its first or last character. Flipping 0x20
// swaps the case of an ASCII letter: 'S' (0x53) becomes 's' (0x73).
std::string Name(Entropy &e, const VariableShape &shape, const VariableShape &other) {
  std::string name = shape.name;
  if (!e.Percent(15))
    return name;
  switch (e.Below(7)) {
  case 0:
    name[0] = static_cast<char>(name[0] ^ 0x20); // case differs
    return name;
  case 1:
    name.pop_back();
    return name;
  case 2:
    return name + "X";
  case 3:
    return name + "\xC3\xA9"; // a character beyond ASCII
  case 4:
    return other.name;
  case 5:
    return "";
  default:
    return name + " ";
  }
}

EFI_GUID Guid(Entropy &e, const VariableShape &shape, const VariableShape &other) {
  EFI_GUID guid = shape.guid;
  if (!e.Percent(15))
    return guid;
  switch (e.Below(3)) {
  case 0: {
    std::array<std::uint8_t, 16> bytes = pei::GuidToBytes(guid);
    // The XOR value is at least 1, so the byte is sure to change. The right side of the assignment
    // is evaluated first, so that value is drawn before the position.
    bytes[e.Below(bytes.size())] ^= static_cast<std::uint8_t>(e.Between(1, 255));
    return pei::GuidFromBytes(bytes);
  }
  case 1:
    return other.guid;
  default: {
    std::array<std::uint8_t, 16> bytes{};
    e.Fill(bytes);
    return pei::GuidFromBytes(bytes);
  }
  }
}

pei::ScenarioVariable Variable(Entropy &e, const VariableShape &shape, const VariableShape &other) {
  pei::ScenarioVariable v;
  v.name = Name(e, shape, other);
  v.guid = Guid(e, shape, other);
  // The size is drawn before the content, being an argument of the call that fills the bytes.
  v.data = Bytes(e, VariableSize(e, shape));
  if (e.Percent(35))
    v.status = Status(e);
  return v;
}

std::vector<pei::ScenarioVariable> Variables(Entropy &e) {
  std::vector<pei::ScenarioVariable> out;
  const std::pair<const VariableShape *, const VariableShape *> shapes[] = {
      {&ConfigShape(), &VbcShape()}, {&VbcShape(), &ConfigShape()}};
  for (auto [shape, other] : shapes) {
    if (e.Percent(85))
      out.push_back(Variable(e, *shape, *other));
    // A second entry under the same name with a GUID one bit away: only
    // the one whose GUID matches counts.
    if (e.Percent(8)) {
      // Supplies the twin's data and status. Its name and GUID are replaced below, but the draws
      // made for them are still spent.
      pei::ScenarioVariable twin = Variable(e, *shape, *other);
      twin.name = shape->name;
      twin.guid = shape->guid;
      std::array<std::uint8_t, 16> bytes = pei::GuidToBytes(shape->guid);
      bytes[e.Below(bytes.size())] ^= static_cast<std::uint8_t>(1u << e.Below(8));
      twin.guid = pei::GuidFromBytes(bytes);
      out.push_back(std::move(twin));
    }
  }
  if (e.Percent(10))
    out.push_back({"PlatformLang", ConfigShape().guid, Bytes(e, e.Below(8)), std::nullopt});
  // std::shuffle leaves its use of random numbers to the library, so one seed could give different
  // orders on different platforms. The loop draws nothing for zero or one entry.
  for (std::size_t i = out.size(); i > 1; --i) { // Fisher-Yates, by hand for the same reason
    std::swap(out[i - 1], out[e.Below(i)]);
  }
  // A store holds one variable of a name and GUID; where the mutations above
  // made two alike, the store keeps the first.
  std::vector<pei::ScenarioVariable> store;
  // Runs after the shuffle, so which of two alike entries counts as first is itself random. The
  // comparison has to finish before v is moved from.
  for (pei::ScenarioVariable &v : out) {
    const bool held = std::any_of(store.begin(), store.end(), [&](const auto &kept) {
      return kept.name == v.name && pei::SameGuid(kept.guid, v.guid);
    });
    if (!held)
      store.push_back(std::move(v));
  }
  return store;
}

std::uint16_t FlagWord(Entropy &e) {
  if (e.Percent(5))
    return 0xFFFF;
  std::uint16_t word = 0;
  for (unsigned bit : {2u, 3u, 4u, 9u}) {
    if (e.Percent(50))
      word = static_cast<std::uint16_t>(word | 1u << bit);
  }
  // 0x021C is bits 2, 3, 4 and 9 (0x4 + 0x8 + 0x10 + 0x200), so this noise reaches the other
  // twelve bits and leaves the four drawn above as they are.
  if (e.Percent(30))
    word = static_cast<std::uint16_t>(word | (e.Below(0x10000) & ~0x021Cu));
  return word;
}

std::uint32_t RegisterValue(Entropy &e) {
  constexpr std::uint32_t kEdges[] = {0x00,       0x04, 0xFB, 0xFFFFFFFB,
                                      0xFFFFFF04, 0x400}; // bit 2 of the second byte is not bit 2
  if (e.Percent(25))
    return e.Pick(kEdges);
  std::uint32_t value = static_cast<std::uint32_t>(e.Below(0x100000000ull));
  // Bit 2 gets its own draw, whatever the random value held: 0xFF stays 0xFF or becomes 0xFB.
  return e.Percent(50) ? (value | 0x04u) : (value & ~0x04u);
}

std::optional<pei::HashSourceSetup> HashSource(Entropy &e) {
  if (e.Percent(15))
    return std::nullopt; // never installed
  pei::HashSourceSetup h;
  h.interface = Bytes(e, e.Between(53, 100));
  h.install = e.Percent(40) ? pei::InstallTime::After : pei::InstallTime::Before;
  if (e.Percent(25)) {
    // The count is drawn once, in the initialiser; each instance then draws its own length and
    // content.
    for (std::uint64_t n = e.Between(1, 3); n > 0; --n) {
      h.extra_instances.push_back(Bytes(e, e.Between(53, 100)));
    }
  }
  return h;
}

std::uint64_t PoolBytes(Entropy &e) {
  // One hash context is 112 bytes: the edges are one and two of them.
  constexpr std::uint64_t kEdges[] = {0, 8, 111, 112, 113, 223, 224, 225, 300};
  return e.Percent(50) ? e.Pick(kEdges) : e.Between(0, 300);
}

// Only the platform's tokens: a write to any other fails whatever is forced.
void PcdMisbehaviour(Entropy &e, pei::Scenario &s) {
  // This pass must be complete before the next one, which looks tokens up in pcd_fail to set its
  // odds.
  for (const pei::TokenSpec &token : pei::PlatformTokenTable()) {
    if (e.Percent(6))
      s.pcd_fail[token.number] = Status(e);
  }
  for (const pei::TokenSpec &spec : pei::PlatformTokenTable()) {
    if (spec.kind != pei::TokenKind::Pointer)
      continue;
    const std::uint32_t token = spec.number;
    const std::uint64_t size = spec.max_size;
    // A token with a forced status gets an odd size half the time, others 3 times in 100. The
    // entry counts even if the status drawn for it was EFI_SUCCESS.
    if (!e.Percent(s.pcd_fail.count(token) ? 50 : 3))
      continue;
    // A maximum of 16 gives the edges 15, 16 and 17. The random element is drawn while the array
    // is built, even if another is then picked.
    const std::uint64_t edges[] = {0, 1, size - 1, size, size + 1, 0xFFFFFFFF, e.Below(64)};
    s.pcd_size_out[token] = e.Pick(edges);
  }
}

void ServiceMisbehaviour(Entropy &e, pei::Scenario &s) {
  // In the table's order, so a seed draws the same scenario as before.
  for (const pei::ServiceInfo &info : pei::kServices) {
    // The kind is tested first, so a service that cannot be forced uses no draw; making one
    // forcible shifts every later draw.
    if (info.forcing == pei::Forcing::Yes && e.Percent(4))
      s.service_status[info.service] = Status(e);
  }
}

} // namespace

pei::Scenario GenerateScenario(Entropy &e) {
  pei::Scenario s;
  s.variables = Variables(e);
  s.variable_service = !e.Percent(8);
  s.pcd_service = !e.Percent(5);
  s.flag_word = FlagWord(e);
  // Sized from the field itself, so the copy fills it exactly.
  const std::vector<std::uint8_t> field = Bytes(e, s.fixed_field.size());
  std::copy(field.begin(), field.end(), s.fixed_field.begin());
  if (!e.Percent(15))
    s.register_value = RegisterValue(e);
  s.hash_source = HashSource(e);
  s.pool_bytes = PoolBytes(e);
  for (pei::NullablePpi which : {pei::NullablePpi::Variable, pei::NullablePpi::Pcd,
                                 pei::NullablePpi::Register, pei::NullablePpi::HashSource}) {
    if (e.Percent(5))
      s.null_interfaces.insert(which);
  }
  PcdMisbehaviour(e, s);
  ServiceMisbehaviour(e, s);
  return s;
}

pei::Scenario ScenarioGenerator::Case(std::uint64_t index) const {
  PrngEntropy entropy(CaseSeed(seed_, index));
  return GenerateScenario(entropy);
}

} // namespace fuzz
