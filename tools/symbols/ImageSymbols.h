// The names of an image's addresses from what its build left beside it:
// the debug companion's ELF copy (NAME.debug.elf beside NAME.efi) where its
// sections hold the image's own bytes, the link map (NAME.map) otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Symbolizer.h"

namespace symbols {

struct ImageSymbols {
  std::unique_ptr<Symbolizer> symbolizer; // none: addresses stay addresses
  std::string note;                       // why the companion was not used, if it was not
};

// Source paths under `source_root` are given relative to it.
ImageSymbols OpenImageSymbols(const std::string &image_path, std::span<const std::uint8_t> image,
                              const std::string &source_root);

} // namespace symbols
