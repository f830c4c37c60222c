#include "FlashUnit1.h"

#include <algorithm>
#include <stdexcept>

#include "SecurityConfigTokens.h"

namespace ovmf {

std::vector<std::uint8_t> Unit1Image(std::uint16_t flag_word,
                                     std::span<const std::uint8_t, 10> fixed_field,
                                     std::span<const std::uint8_t> vars) {
  if (vars.size() != kVarsBytes)
    throw std::invalid_argument("the variable store is not 0x84000 bytes");
  static_assert(FLAG_WORD_ADDRESS >= kUnit1Base &&
                FIXED_FIELD_ADDRESS + FIXED_FIELD_SIZE <= kUnit1Base + kUnit1PaddingBytes);
  std::vector<std::uint8_t> image(kUnit1PaddingBytes + kVarsBytes, 0xFF); // erased flash
  image[FLAG_WORD_ADDRESS - kUnit1Base] = static_cast<std::uint8_t>(flag_word);
  image[FLAG_WORD_ADDRESS - kUnit1Base + 1] = static_cast<std::uint8_t>(flag_word >> 8);
  std::copy(fixed_field.begin(), fixed_field.end(),
            image.begin() + (FIXED_FIELD_ADDRESS - kUnit1Base));
  std::copy(vars.begin(), vars.end(), image.begin() + kUnit1PaddingBytes);
  return image;
}

} // namespace ovmf
