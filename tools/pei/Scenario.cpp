#include "Scenario.h"

#include <fmt/format.h>

namespace pei {

std::u16string ToUtf16(const std::string &utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, len = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07, len = 4;
    } else {
      cp = 0xFFFD, len = 1;
    }
    if (i + len > utf8.size()) {
      cp = 0xFFFD, len = utf8.size() - i;
    } else {
      for (std::size_t k = 1; k < len; ++k)
        cp = cp << 6 | (utf8[i + k] & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<std::string> UnrealKeys(const Scenario &s) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < s.variables.size(); ++i) {
    // An error is what a platform's variable service may answer (a device
    // error); a warning no variable service returns.
    const std::optional<std::uint32_t> status = s.variables[i].status;
    if (status && *status != 0 && !EFI_ERROR(*status))
      keys.push_back(fmt::format("variables[{}].status", i));
  }
  for (const auto &[token, status] : s.pcd_fail)
    keys.push_back(fmt::format("pcd_fail.{}", token));
  for (const auto &[token, size] : s.pcd_size_out)
    keys.push_back(fmt::format("pcd_size_out.{}", token));
  for (const auto &[service, status] : s.service_status)
    keys.push_back(fmt::format("service_status.{}", service));
  return keys;
}

} // namespace pei
