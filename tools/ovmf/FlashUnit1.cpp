#include "FlashUnit1.h"

#include <algorithm>
#include <stdexcept>

#include "LittleEndian.h"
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
  le::Write(std::span(image).subspan(FLAG_WORD_ADDRESS - kUnit1Base, 2), flag_word);
  std::copy(fixed_field.begin(), fixed_field.end(),
            image.begin() + (FIXED_FIELD_ADDRESS - kUnit1Base));
  std::copy(vars.begin(), vars.end(), image.begin() + kUnit1PaddingBytes);
  return image;
}

} // namespace ovmf
