/*
 * Builds the flash image as erased bytes, then lays the flag word, the fixed field and the
 * variable store over them.
 */
#include "FlashUnit1.h"

#include <algorithm>
#include <stdexcept>

#include "LittleEndian.h"
#include "ModuleProfile.h"

namespace ovmf {

std::vector<std::uint8_t> Unit1Image(std::uint16_t flag_word,
                                     std::span<const std::uint8_t, 10> fixed_field,
                                     std::span<const std::uint8_t> vars) {
  if (vars.size() != kVarsBytes)
    throw std::invalid_argument("the variable store is not 0x84000 bytes");
  using pei::profile::kFixedField;
  using pei::profile::kFlagWord;
  using pei::profile::kFlashReadSpan;
  // Proves at compile time that the module's flash reads stay within the padding, ahead of the
  // variable store.
  static_assert(kFlashReadSpan.address >= kUnit1Base &&
                kFlashReadSpan.end() <= kUnit1Base + kUnit1PaddingBytes);
  static_assert(kFixedField.size == decltype(fixed_field)::extent);
  std::vector<std::uint8_t> image(kUnit1PaddingBytes + kVarsBytes, 0xFF); // erased flash
  // Profile addresses are absolute; subtracting the unit's base gives the offset, so 0xFF800010
  // would be offset 0x10.
  le::Write(std::span(image).subspan(kFlagWord.address - kUnit1Base, kFlagWord.size), flag_word);
  std::copy(fixed_field.begin(), fixed_field.end(),
            image.begin() + (kFixedField.address - kUnit1Base));
  std::copy(vars.begin(), vars.end(), image.begin() + kUnit1PaddingBytes);
  return image;
}

} // namespace ovmf
