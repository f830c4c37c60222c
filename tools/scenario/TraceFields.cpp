/*
 * Pure text conversions that share no state; an image argument or function whose name is empty
 * falls back to its number through HexText.
 */
#include "TraceFields.h"

#include <utility>

#include <fmt/format.h>

#include "Hex.h"

namespace scenario {

std::string HexText(std::uint64_t value) {
  return fmt::format("{:#x}", value);
}

std::string DescriptorFlagsText(std::uint64_t flags) {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, "PPI"},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, "NOTIFY_CALLBACK"},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, "NOTIFY_DISPATCH"},
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, "TERMINATE_LIST"},
  };
  std::string text;
  std::uint64_t rest = flags;
  for (const auto &[bit, name] : kNames) {
    if ((flags & bit) != 0) {
      text += text.empty() ? "" : "|";
      text += name;
      // Widened before the complement: a 32-bit mask would zero-extend and clear the upper half of
      // `rest`, losing unnamed high bits.
      rest &= ~std::uint64_t{bit};
    }
  }
  // An empty text here means no name matched, so flags of 0 still print, as "0x0"; leftover bits
  // after a name follow a "|".
  if (rest != 0 || text.empty())
    text += fmt::format("{}{:#x}", text.empty() ? "" : "|", rest);
  return text;
}

std::string Char16Text(const std::u16string &units) {
  std::string text;
  for (char16_t unit : units) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\')
      text += static_cast<char>(unit);
    else
      text += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
  }
  return text;
}

std::string BytesText(const pei::arg::Bytes &bytes) {
  return pei::ToHex(bytes.bytes) + (bytes.cut ? "..." : "");
}

std::string ImageArgumentText(const pei::ImageArgument &argument) {
  return argument.known_as.empty() ? HexText(argument.value) : argument.known_as;
}

std::string FunctionText(const pei::CodeLocation &function) {
  return function.function.empty() ? HexText(function.address) : function.function;
}

} // namespace scenario
