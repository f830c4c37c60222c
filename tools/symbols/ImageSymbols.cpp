/*
 * Picks the best source of symbols for a PE image from the files beside it. The image's sections
 * are read first, because both sources are checked against them. An ELF companion is used only if
 * it holds the same bytes at the same addresses; otherwise the link map supplies names and offsets
 * without source lines. The result may have no symbolizer at all, and its note tells why a
 * companion that was present was not used.
 */
#include "ImageSymbols.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>
#include <gelf.h>

#include "DwarfSymbols.h"
#include "LinkMap.h"
#include "PeHeaders.h"

namespace symbols {

namespace {

// The loaded sections of the image as the file holds them.
struct ImageSection {
  std::string name;
  // Image base plus the section's relative address, the form in which ELF section addresses and
  // link-map symbols are compared with it.
  std::uint64_t address;
  // A view into the caller's image, which must outlive the section list.
  std::span<const std::uint8_t> bytes;
  bool code;
};

std::vector<ImageSection> LoadedSections(std::span<const std::uint8_t> image) {
  std::vector<ImageSection> sections;
  const pe::PeHeadersRead read = pe::ReadPeHeaders(image);
  if (!read.headers)
    return sections;
  constexpr std::uint32_t kCode = 0x20; // IMAGE_SCN_CNT_CODE
  for (const pe::SectionHeader &s : read.headers->sections) {
    // The raw size is padded to the file alignment and the virtual size may include a zero-filled
    // tail, so the smaller is what the file really holds in memory: raw 0x400 and virtual 0x3a4
    // give 0x3a4.
    const std::uint64_t size = std::min(s.raw_size, s.virtual_size);
    // Widened to 64 bits so that offset plus size cannot wrap. A section reaching past the end of
    // the file is left out.
    if (std::uint64_t{s.raw_offset} + size > image.size())
      continue;
    sections.push_back({s.name, std::uint64_t{read.headers->image_base} + s.rva,
                        image.subspan(s.raw_offset, size), (s.characteristics & kCode) != 0});
  }
  return sections;
}

// Why the ELF copy does not describe this image, or nothing when every
// loaded section of the image is in it at its address with its bytes.
std::optional<std::string> Mismatch(const std::string &elf_path,
                                    const std::vector<ImageSection> &sections) {
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  const int fd = open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "cannot be opened";
  std::unique_ptr<Elf, int (*)(Elf *)> elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  std::size_t names = 0;
  std::optional<std::string> why;
  if (!elf || elf_getshdrstrndx(elf.get(), &names) != 0)
    why = "is not an ELF file";
  // Stops at the first reason found. This also keeps the loop away from a null handle when the
  // file was not ELF.
  for (const ImageSection &want : sections) {
    if (why)
      break;
    bool found = false;
    for (Elf_Scn *scn = nullptr; !found && (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
      GElf_Shdr header;
      const char *name = gelf_getshdr(scn, &header) != nullptr
                             ? elf_strptr(elf.get(), names, header.sh_name)
                             : nullptr;
      if (name == nullptr || want.name != name)
        continue;
      found = true;
      Elf_Data *data = elf_getdata(scn, nullptr);
      // The ELF section may be longer than the image's, but not shorter; only the bytes the image
      // holds are compared.
      if (header.sh_addr != want.address || data == nullptr || data->d_size < want.bytes.size() ||
          std::memcmp(data->d_buf, want.bytes.data(), want.bytes.size()) != 0)
        why = fmt::format("holds another {} than the image", want.name);
    }
    if (!found)
      why = fmt::format("has no {}", want.name);
  }
  close(fd);
  return why;
}

// Names and offsets only, from the link map, which lists the symbols
// without their leading underscore.
class LinkMapSymbols final : public Symbolizer {
public:
  // Sorts the map's symbols into functions and data by the section that holds them, and drops
  // those in neither. Map and sections are needed only during construction.
  LinkMapSymbols(const LinkMap &map, const std::vector<ImageSection> &sections, std::string path)
      : path_(std::move(path)) {
    for (const auto &[name, address] : map.symbols) {
      auto in = std::find_if(sections.begin(), sections.end(), [&](const ImageSection &s) {
        return s.code && address >= s.address && address < s.address + s.bytes.size();
      });
      // Restores the underscore of a mangled C++ name, so "ZN3fooEv" becomes "_ZN3fooEv" and can
      // be demangled.
      const std::string linkage = name.rfind("Z", 0) == 0 ? "_" + name : name;
      if (in != sections.end()) {
        functions_.push_back({linkage, address, in->address + in->bytes.size(), false});
        continue;
      }
      const bool in_data =
          std::any_of(sections.begin(), sections.end(), [&](const ImageSection &s) {
            return !s.code && address >= s.address && address < s.address + s.bytes.size();
          });
      if (in_data)
        data_.emplace(address, DisplayName(linkage));
    }
    std::sort(functions_.begin(), functions_.end(),
              [](const FunctionRange &a, const FunctionRange &b) { return a.begin < b.begin; });
    // Each function runs to the next start or its section's end. Names sharing an address all stay
    // in the list, but only the last of them keeps a non-empty range.
    for (std::size_t i = 0; i + 1 < functions_.size(); ++i)
      functions_[i].end = std::min(functions_[i].end, functions_[i + 1].begin);
  }

  // A link map knows nothing of inlining or source lines, so function and symbol are the same name
  // and the file and line keep their defaults.
  std::optional<Location> Lookup(std::uint64_t address) const override {
    const FunctionRange *function = FunctionContaining(functions_, address);
    if (function == nullptr)
      return std::nullopt;
    Location location;
    location.function = location.symbol = DisplayName(function->name);
    location.linkage = function->name;
    location.offset = address - function->begin;
    return location;
  }
  std::vector<LineRow> Lines() const override { return {}; }
  std::vector<FunctionRange> Functions() const override { return functions_; }
  std::optional<std::string> DataAt(std::uint64_t address) const override {
    auto it = data_.find(address);
    if (it == data_.end())
      return std::nullopt;
    return it->second;
  }
  std::string Source() const override { return "link map " + path_; }
  // Counts functions only; a map that yields nothing but data names is treated as empty.
  bool empty() const { return functions_.empty(); }

private:
  std::string path_;
  std::vector<FunctionRange> functions_;
  std::map<std::uint64_t, std::string> data_;
};

} // namespace

ImageSymbols OpenImageSymbols(const std::string &image_path, std::span<const std::uint8_t> image,
                              const std::string &source_root) {
  ImageSymbols result;
  const std::vector<ImageSection> sections = LoadedSections(image);
  if (sections.empty())
    return result;
  std::filesystem::path companion(image_path);
  companion.replace_extension(".debug.elf");
  // The overload with an error code does not throw, so a path that cannot be examined counts as
  // absent.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(companion, ignored)) {
    // A rejected or unreadable companion does not end the search: the note is set and the link map
    // is tried next. The note stays even when the map then supplies the symbols.
    if (auto why = Mismatch(companion.string(), sections)) {
      result.note = fmt::format("{} {}", companion.string(), *why);
    } else {
      std::string error;
      result.symbolizer = OpenDwarfSymbols(companion.string(), source_root, error);
      if (result.symbolizer)
        return result;
      result.note = error;
    }
  }
  std::filesystem::path map_path(image_path);
  map_path.replace_extension(".map");
  std::string error;
  if (std::filesystem::is_regular_file(map_path, ignored)) {
    if (std::optional<LinkMap> map = ReadLinkMap(map_path.string(), error)) {
      auto names = std::make_unique<LinkMapSymbols>(*map, sections, map_path.string());
      // Without functions there is nothing to look up, so the symbolizer stays unset.
      if (!names->empty())
        result.symbolizer = std::move(names);
    }
  }
  return result;
}

} // namespace symbols
