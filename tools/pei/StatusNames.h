// The names of the statuses a PEI service returns.
#pragma once

#include <optional>
#include <string_view>

#include "PiPei.h"

namespace pei {

// "EFI_NOT_FOUND"; nothing for a status without a name.
std::optional<std::string_view> StatusName(EFI_STATUS status);

} // namespace pei
