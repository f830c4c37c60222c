// The names of the statuses a PEI service returns.
#pragma once

#include <optional>
#include <string_view>

#include "PiPei.h"

namespace pei {

// "EFI_NOT_FOUND"; nothing for a status without a name.
std::optional<std::string_view> StatusName(EFI_STATUS status);
// The status of that name ("EFI_DEVICE_ERROR"), or nothing.
std::optional<EFI_STATUS> StatusFromName(std::string_view name);

} // namespace pei
