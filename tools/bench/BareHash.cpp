#include "BareHash.h"

#include <fmt/format.h>
#include <vector>

#include "ImageFile.h"
#include "LinkMap.h"
#include "LittleEndian.h"
#include "PeImage.h"
#include "UnicornMachine.h"

namespace bench {

namespace {

constexpr emu::GuestAddress kPage = 0x1000;
constexpr emu::Range kStack{0x00010000, 0x10000};
constexpr emu::Range kData{0x00030000, kPage};
constexpr emu::GuestAddress kContext = 0x00030000; // SHA256_CTX, 112 bytes
constexpr emu::GuestAddress kField = 0x00030100;
constexpr emu::GuestAddress kDigest = 0x00030200;
constexpr emu::Range kStub{0x00040000, kPage};

// The stub as a publication makes the calls: cdecl, caller pops.
std::vector<std::uint8_t> Stub(std::uint32_t init, std::uint32_t update, std::uint32_t final) {
  std::vector<std::uint8_t> code;
  auto u32 = [&](std::uint32_t v) { le::Append(code, v, 4); };
  auto push = [&](std::uint32_t v) { code.push_back(0x68), u32(v); };
  auto call = [&](std::uint32_t target) {
    code.push_back(0xE8);
    u32(target - static_cast<std::uint32_t>(kStub.begin + code.size() + 4));
  };
  auto pop_args = [&](std::uint8_t bytes) { code.insert(code.end(), {0x83, 0xC4, bytes}); };
  push(kContext), call(init), pop_args(4);
  push(32), push(kField), push(kContext), call(update), pop_args(12);
  push(kContext), push(kDigest), call(final), pop_args(8);
  code.insert(code.end(), {0xE6, 0x80}); // OUT 0x80, AL: the end
  return code;
}

} // namespace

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
                                           const std::string &map_path, std::string &error) {
  std::unique_ptr<BareHash> bare(new BareHash());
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

  const emu::GuestAddress base = image->image_base & ~(kPage - 1);
  const emu::GuestAddress end = (image->image_base + image->extent() + kPage - 1) & ~(kPage - 1);
  const emu::Range image_range{base, end - base};
  emu::MachineConfig config;
  config.counted = {image->image_base, image->extent()};
  machine_ = emu::UnicornMachine::Create(config, observer_, error);
  if (!machine_)
    return false;
  const std::vector<std::uint8_t> stub = Stub(*init, *update, *final);
  const bool ok =
      machine_->Map(image_range, emu::kRead | emu::kExecute) &&
      machine_->Write(image->image_base, image->bytes) &&
      machine_->Map(kStack, emu::kRead | emu::kWrite) &&
      machine_->Map(kData, emu::kRead | emu::kWrite) && machine_->Write(kField, Input()) &&
      machine_->Map(kStub, emu::kRead | emu::kExecute) && machine_->Write(kStub.begin, stub);
  if (!ok) {
    error = "the engine refused the bare hash's memory";
    return false;
  }
  return true;
}

bool BareHash::Run() {
  emu::Registers registers;
  registers.esp = static_cast<std::uint32_t>(kStack.end() - 16);
  registers.eip = static_cast<std::uint32_t>(kStub.begin);
  machine_->SetRegisters(registers);
  machine_->ResetCount();
  const emu::Stop stop = machine_->Run(100'000);
  instructions_ = machine_->CountedInstructions().value_or(0);
  return stop.kind == emu::Stop::Kind::PortWrite;
}

std::array<std::uint8_t, 32> BareHash::Digest() {
  std::array<std::uint8_t, 32> digest{};
  machine_->Read(kDigest, digest);
  return digest;
}

} // namespace bench
