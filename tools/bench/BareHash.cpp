/*
 * Runs the image's own SHA-256 routines by themselves on a 32-byte input in an emulated machine,
 * and keeps the number of instructions counted. Create parses the image, finds the three routines
 * in the link map, maps the memory of the chosen layout and writes a small machine-code stub that
 * calls them in turn. Run starts that stub, and Digest reads the result from guest memory, so it
 * means something only after a Run that returned true.
 */
#include "BareHash.h"

#include <fmt/format.h>
#include <vector>

#include "GuestLayout.h"
#include "ImageFile.h"
#include "LinkMap.h"
#include "LittleEndian.h"
#include "PeImage.h"
#include "UnicornMachine.h"

namespace bench {

namespace {

using emu::layout::kPage;

// The stub as a publication makes the calls: cdecl, caller pops.
std::vector<std::uint8_t> Stub(emu::GuestAddress at, emu::GuestAddress context,
                               emu::GuestAddress field, emu::GuestAddress digest,
                               std::uint32_t init, std::uint32_t update, std::uint32_t final) {
  std::vector<std::uint8_t> code;
  auto u32 = [&](std::uint64_t v) { le::Append(code, static_cast<std::uint32_t>(v), 4); };
  auto push = [&](std::uint64_t v) { code.push_back(0x68), u32(v); };
  auto call = [&](std::uint32_t target) {
    // The displacement counts from the end of the call, so the 4 bytes not yet appended are added
    // to the size. In a stub at 0x40000 the first opcode follows a 5-byte push: the size is 6 and
    // the displacement is target - 0x4000A, wrapping modulo 2^32 for a lower target.
    code.push_back(0xE8);
    u32(target - static_cast<std::uint32_t>(at + code.size() + 4));
  };
  auto pop_args = [&](std::uint8_t bytes) { code.insert(code.end(), {0x83, 0xC4, bytes}); };
  // Arguments are pushed right to left: Init(context), Update(context, field, 32), Final(digest,
  // context). Each pop matches its pushes at 4 bytes an argument, so the stack pointer ends where
  // it began.
  push(context), call(init), pop_args(4);
  push(32), push(field), push(context), call(update), pop_args(12);
  push(context), push(digest), call(final), pop_args(8);
  code.insert(code.end(), {0xE6, 0x80}); // OUT 0x80, AL: the end
  return code;
}

struct Mapping {
  emu::Range range;
  unsigned permissions;
};

} // namespace

struct BareHash::Places {
  std::vector<Mapping> mappings; // besides the image's pages
  std::vector<emu::Range> store_heavy;
  emu::GuestAddress stack_top, context, field, digest, stub;
};

const BareHash::Places &BareHash::places() const {
  using namespace emu::layout;
  // The stack starts at 0x1FFF0, just under the end of its mapping, and grows down. The context
  // ends at 0x30070, below the field and the digest that share its page.
  static const Places ram{
      .mappings = {{{0x00010000, 0x10000}, emu::kRead | emu::kWrite},
                   {{0x00030000, kPage}, emu::kRead | emu::kWrite},
                   {{0x00040000, kPage}, emu::kRead | emu::kExecute}},
      .store_heavy = {},
      .stack_top = 0x00020000 - 16,
      .context = 0x00030000, // SHA256_CTX, 112 bytes
      .field = 0x00030100,
      .digest = 0x00030200,
      .stub = 0x00040000,
  };
  // As a publication has them: the context is the pool's first block, the
  // digest a local of the caller (above the stub's stack pointer), the field
  // in a placed interface, and the stub where the trap stubs are.
  static const Places dispatch{
      .mappings = {{kStackAndPool, emu::kRead | emu::kWrite},
                   {{kPlacedBase, kPage}, emu::kRead},
                   {kTrapPage, emu::kRead | emu::kExecute}},
      .store_heavy = {kStack, kPoolReach},
      .stack_top = kStack.end() - 64,
      .context = kPoolWindow.begin,
      .field = kPlacedBase,
      .digest = kStack.end() - 48,
      .stub = kTrapPage.begin,
  };
  return layout_ == Layout::Ram ? ram : dispatch;
}

const std::array<std::uint8_t, 32> &BareHash::Input() {
  static const std::array<std::uint8_t, 32> input = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(0x25 + i); // the default hash source's field
    return bytes;
  }();
  return input;
}

std::unique_ptr<BareHash> BareHash::Create(const std::string &image_path,
                                           const std::string &map_path, Layout layout,
                                           std::string &error) {
  std::unique_ptr<BareHash> bare(new BareHash(layout));
  if (!bare->Build(image_path, map_path, error))
    return nullptr;
  return bare;
}

bool BareHash::Build(const std::string &image_path, const std::string &map_path,
                     std::string &error) {
  pe::ImageFile file = pe::ReadImageFile(image_path);
  if (file.error) {
    error = fmt::format("{}: {}", image_path, *file.error);
    return false;
  }
  std::optional<emu::PeImage> image = emu::ParsePeImage(std::move(file.bytes), error);
  if (!image)
    return false;
  std::optional<symbols::LinkMap> map = symbols::ReadLinkMap(map_path, error);
  if (!map)
    return false;
  const auto init = map->Find("SHA256_Init"), update = map->Find("SHA256_Update"),
             final = map->Find("SHA256_Final");
  if (!init || !update || !final) {
    error = map_path + ": no SHA256_Init, SHA256_Update and SHA256_Final";
    return false;
  }

  // Memory is mapped in whole pages, so the start rounds down and the end up. With 0x1000-byte
  // pages, an image at 0x10220 of extent 0x1500 ends at 0x11720 and gets 0x10000 up to 0x12000.
  const emu::GuestAddress base = image->image_base & ~(kPage - 1);
  const emu::GuestAddress end = (image->image_base + image->extent() + kPage - 1) & ~(kPage - 1);
  const emu::Range image_range{base, end - base};
  const Places &at = places();
  emu::MachineConfig config;
  // The counted range is the image's exact extent; the stub has a page of its own, so its pushes
  // and calls are not meant to add to the hash's count.
  config.counted = {image->image_base, image->extent()};
  config.store_heavy = at.store_heavy;
  machine_ = emu::UnicornMachine::Create(config, observer_, error);
  if (!machine_)
    return false;
  bool ok = true;
  for (const Mapping &m : at.mappings)
    ok = ok && machine_->Map(m.range, m.permissions);
  // The image goes to its own image_base, which is why the link map's addresses serve as call
  // targets unadjusted. Each range is mapped before it is written, and the first refusal skips the
  // rest.
  ok = ok && machine_->Map(image_range, emu::kRead | emu::kExecute) &&
       machine_->Write(image->image_base, image->bytes) && machine_->Write(at.field, Input()) &&
       machine_->Write(at.stub,
                       Stub(at.stub, at.context, at.field, at.digest, *init, *update, *final));
  if (!ok) {
    error = "the engine refused the bare hash's memory";
    return false;
  }
  return true;
}

bool BareHash::Run() {
  // Setting the registers and the count anew makes each run start alike; SHA256_Init sets up the
  // context again. Only the stub's closing port write counts as success, and any other stop
  // returns false.
  emu::Registers registers;
  registers.esp = static_cast<std::uint32_t>(places().stack_top);
  registers.eip = static_cast<std::uint32_t>(places().stub);
  machine_->SetRegisters(registers);
  machine_->ResetCount();
  const emu::Stop stop = machine_->Run(100'000);
  instructions_ = machine_->CountedInstructions().value_or(0);
  return stop.kind == emu::Stop::Kind::PortWrite;
}

std::array<std::uint8_t, 32> BareHash::Digest() {
  std::array<std::uint8_t, 32> digest{};
  machine_->Read(places().digest, digest);
  return digest;
}

} // namespace bench
