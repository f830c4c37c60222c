// The names of the statuses a PEI service returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "PiPei.h"

namespace pei {

// What a front-end answers for a call into the image that never came back.
// PiPei.h declares only the statuses the module itself meets.
inline constexpr EFI_STATUS kEfiAborted = EFI_ERROR_BIT | 21;

// "EFI_NOT_FOUND"; nothing for a status without a name.
std::optional<std::string_view> StatusName(EFI_STATUS status);
// The status of that name ("EFI_DEVICE_ERROR"), or nothing.
std::optional<EFI_STATUS> StatusFromName(std::string_view name);
// The name, or "0x8000002a" for a status without one.
std::string StatusNameOrNumber(EFI_STATUS status);

} // namespace pei
