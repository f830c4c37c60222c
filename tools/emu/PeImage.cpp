#include "PeImage.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace emu {

namespace {

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMagicPe32 = 0x010B;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr unsigned kBaseRelocationDirectory = 5;
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationHighLow = 3;

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  std::uint16_t U16(std::uint64_t at) const { return bytes_[at] | bytes_[at + 1] << 8; }
  std::uint32_t U32(std::uint64_t at) const {
    return std::uint32_t{U16(at)} | std::uint32_t{U16(at + 2)} << 16;
  }

private:
  std::span<const std::uint8_t> bytes_;
};

bool ParseRelocations(const Reader &file, std::uint32_t rva, std::uint32_t size,
                      std::uint32_t extent, std::vector<std::uint32_t> &fixups,
                      std::string &error) {
  if (!file.Has(rva, size)) {
    error = "base relocation directory lies outside the file";
    return false;
  }
  std::uint64_t at = rva;
  const std::uint64_t end = std::uint64_t{rva} + size;
  while (at + 8 <= end) {
    const std::uint32_t page = file.U32(at);
    const std::uint32_t block = file.U32(at + 4);
    if (block < 8 || block > end - at) {
      error = fmt::format("base relocation block at {:#x} has size {}", at, block);
      return false;
    }
    for (std::uint64_t e = at + 8; e + 2 <= at + block; e += 2) {
      const std::uint16_t entry = file.U16(e);
      const unsigned type = entry >> 12;
      const std::uint64_t target = std::uint64_t{page} + (entry & 0xFFF);
      if (type == kRelocationAbsolute)
        continue;
      if (type != kRelocationHighLow) {
        error =
            fmt::format("base relocation of type {} at RVA {:#x} is not supported", type, target);
        return false;
      }
      if (target + 4 > extent || !file.Has(target, 4)) {
        error = fmt::format("base relocation at RVA {:#x} lies outside the image", target);
        return false;
      }
      fixups.push_back(static_cast<std::uint32_t>(target));
    }
    at += block;
  }
  return true;
}

} // namespace

std::optional<PeImage> ParsePeImage(std::vector<std::uint8_t> bytes, std::string &error) {
  const Reader file(bytes);
  if (!file.Has(0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z') {
    error = "not a PE image (no MZ header)";
    return std::nullopt;
  }
  const std::uint32_t pe = file.U32(0x3C);
  if (!file.Has(pe, 24) || file.U32(pe) != 0x00004550) {
    error = "not a PE image (no PE signature)";
    return std::nullopt;
  }
  const std::uint64_t coff = pe + 4;
  const std::uint16_t sections = file.U16(coff + 2);
  const std::uint16_t optional_size = file.U16(coff + 16);
  const std::uint16_t characteristics = file.U16(coff + 18);
  const std::uint64_t opt = coff + 20;
  if (file.U16(coff) != kMachineI386) {
    error = fmt::format("machine {:#06x} is not IA-32", file.U16(coff));
    return std::nullopt;
  }
  if (optional_size < 96 || !file.Has(opt, optional_size) || file.U16(opt) != kMagicPe32) {
    error = "no PE32 optional header";
    return std::nullopt;
  }

  PeImage image;
  image.entry_rva = file.U32(opt + 16);
  image.image_base = file.U32(opt + 28);
  image.size_of_image = file.U32(opt + 56);
  const std::uint32_t directories = file.U32(opt + 92);
  if (image.entry_rva == 0 || image.entry_rva >= image.size_of_image) {
    error = fmt::format("entry point RVA {:#x} lies outside the image", image.entry_rva);
    return std::nullopt;
  }
  if (std::uint64_t{image.image_base} + std::max<std::uint64_t>(image.size_of_image, bytes.size()) >
      (std::uint64_t{1} << 32)) {
    error = "image does not fit below 4 GB at its base";
    return std::nullopt;
  }

  const std::uint64_t table = opt + optional_size;
  if (!file.Has(table, std::uint64_t{sections} * 40)) {
    error = "section table lies outside the file";
    return std::nullopt;
  }
  for (unsigned i = 0; i < sections; ++i) {
    const std::uint64_t s = table + std::uint64_t{i} * 40;
    const std::string name(reinterpret_cast<const char *>(&bytes[s]),
                           strnlen(reinterpret_cast<const char *>(&bytes[s]), 8));
    const std::uint32_t virtual_size = file.U32(s + 8);
    const std::uint32_t rva = file.U32(s + 12);
    const std::uint32_t raw_size = file.U32(s + 16);
    const std::uint32_t raw_offset = file.U32(s + 20);
    // In place, the file is the memory: a section must sit at its RVA in
    // the file and hold all of its bytes there.
    if ((raw_size != 0 && raw_offset != rva) || virtual_size > raw_size ||
        !file.Has(rva, raw_size) || std::uint64_t{rva} + virtual_size > image.size_of_image) {
      error = fmt::format("section {} is not laid out for execution in place", name);
      return std::nullopt;
    }
  }

  if (directories > kBaseRelocationDirectory &&
      optional_size >= 96 + 8 * (kBaseRelocationDirectory + 1)) {
    const std::uint64_t dir = opt + 96 + 8 * kBaseRelocationDirectory;
    const std::uint32_t rva = file.U32(dir), size = file.U32(dir + 4);
    if (size != 0 && !(characteristics & kRelocsStripped) &&
        !ParseRelocations(file, rva, size, image.extent(), image.highlow_fixups, error)) {
      return std::nullopt;
    }
  }
  image.bytes = std::move(bytes);
  return image;
}

std::optional<std::vector<std::uint8_t>> LoadAt(const PeImage &image, std::uint32_t load_base,
                                                std::string &error) {
  std::vector<std::uint8_t> out = image.bytes;
  const std::uint32_t delta = load_base - image.image_base; // modulo 2^32
  if (delta == 0)
    return out;
  if (image.highlow_fixups.empty()) {
    error =
        fmt::format("image has no base relocations, so it runs only at {:#x}", image.image_base);
    return std::nullopt;
  }
  for (std::uint32_t rva : image.highlow_fixups) {
    std::uint32_t value = out[rva] | out[rva + 1] << 8 | out[rva + 2] << 16 |
                          static_cast<std::uint32_t>(out[rva + 3]) << 24;
    value += delta;
    for (unsigned i = 0; i < 4; ++i)
      out[rva + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

} // namespace emu
