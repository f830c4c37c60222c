/*
 * Translates between status values and their UEFI names through one constant table. Both
 * directions scan it from the top, take the first match and return nothing on a miss.
 * StatusNameOrNumber builds on the value lookup and adds the fallback to a number. Numbers and
 * names must each stay unique in the table, since a repeated one would hide the later entry from
 * that direction's lookup.
 */
#include "StatusNames.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace pei {

namespace {

struct NamedStatus {
  EFI_STATUS status;
  // Points at a string literal, so a view handed out by StatusName stays valid for the whole run.
  std::string_view name;
};

// The error bit keeps errors apart from warnings with the same low number: plain 6 is
// EFI_WARN_FILE_SYSTEM, while 6 with the bit set is EFI_NOT_READY.
constexpr EFI_STATUS Error(EFI_STATUS code) {
  return EFI_ERROR_BIT | code;
}

// Every status UEFI names, warnings and errors, by the number it gives them.
constexpr NamedStatus kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
    {6, "EFI_WARN_FILE_SYSTEM"},
    {7, "EFI_WARN_RESET_REQUIRED"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {Error(10), "EFI_VOLUME_CORRUPTED"},
    {Error(11), "EFI_VOLUME_FULL"},
    {Error(12), "EFI_NO_MEDIA"},
    {Error(13), "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {Error(16), "EFI_NO_RESPONSE"},
    {Error(17), "EFI_NO_MAPPING"},
    {Error(18), "EFI_TIMEOUT"},
    {Error(19), "EFI_NOT_STARTED"},
    {Error(20), "EFI_ALREADY_STARTED"},
    {kEfiAborted, "EFI_ABORTED"},
    {Error(22), "EFI_ICMP_ERROR"},
    {Error(23), "EFI_TFTP_ERROR"},
    {Error(24), "EFI_PROTOCOL_ERROR"},
    {Error(25), "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {Error(27), "EFI_CRC_ERROR"},
    {Error(28), "EFI_END_OF_MEDIA"},
    {Error(31), "EFI_END_OF_FILE"},
    {Error(32), "EFI_INVALID_LANGUAGE"},
    {Error(33), "EFI_COMPROMISED_DATA"},
    {Error(34), "EFI_IP_ADDRESS_CONFLICT"},
    {Error(35), "EFI_HTTP_ERROR"},
};

} // namespace

std::optional<std::string_view> StatusName(EFI_STATUS status) {
  const auto it = std::find_if(std::begin(kStatuses), std::end(kStatuses),
                               [status](const NamedStatus &s) { return s.status == status; });
  if (it == std::end(kStatuses))
    return std::nullopt;
  return it->name;
}

// The match is exact and case-sensitive, and numbers are not parsed, so the hexadecimal text
// StatusNameOrNumber gives for an unnamed status yields nothing here.
std::optional<EFI_STATUS> StatusFromName(std::string_view name) {
  const auto it = std::find_if(std::begin(kStatuses), std::end(kStatuses),
                               [name](const NamedStatus &s) { return s.name == name; });
  if (it == std::end(kStatuses))
    return std::nullopt;
  return it->status;
}

std::string StatusNameOrNumber(EFI_STATUS status) {
  if (auto name = StatusName(status))
    return std::string(*name);
  // The width of 10 counts the 0x prefix, leaving eight zero-padded digits: 0x2a prints as
  // 0x0000002a.
  return fmt::format("{:#010x}", status);
}

} // namespace pei
