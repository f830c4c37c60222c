#include "Scenario.h"

#include <fmt/format.h>

#include "Utf16.h"

namespace pei {

std::u16string ToUtf16(const std::string &utf8) {
  return utf16::FromUtf8(utf8);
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
    keys.push_back(fmt::format("service_status.{}", Info(service).name));
  return keys;
}

} // namespace pei
