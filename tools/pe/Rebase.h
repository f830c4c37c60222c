// Moves a PE32 or TE image to another address the way a loader would, in
// the file itself: every base relocation applied, ImageBase rewritten. This
// is what a volume build does to an image that will run where it lies in
// flash. Nothing else changes (the PE CheckSum field is left as it is, as
// the volume tools leave it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace pe {

struct Rebased {
  bool changed = false;          // false: the image already had that base
  std::uint32_t old_base = 0;    // ImageBase before
  std::uint32_t new_base = 0;    // ImageBase after
  std::uint32_t relocations = 0; // HIGHLOW entries applied
};

// `address` is where the image's first byte (the DOS or TE header) lands.
// Either the image was rebased, or why it cannot run there (it is not a
// readable image, it has no base relocations, a relocation is of a kind or
// at a place that cannot be applied, the address breaks its section
// alignment or the 4 GiB boundary). On a refusal the bytes are unchanged.
std::variant<Rebased, std::string> RebaseImage(std::span<std::uint8_t> image,
                                               std::uint64_t address);

// The ImageBase an image must carry to run with its first byte at `address`
// (a TE image's ImageBase counts from the PE headers it stripped).
std::uint64_t XipImageBase(bool te, std::uint16_t stripped_size, std::uint64_t address);

} // namespace pe
