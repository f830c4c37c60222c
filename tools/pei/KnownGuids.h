// The GUIDs the module and the platform know, by the names Include/ gives
// them, for reading a trace.
#pragma once

#include <optional>
#include <string_view>

#include "PiPei.h"

namespace pei {

// "PCD_PPI" for PCD_PPI_GUID; nothing for a GUID nobody here declares.
std::optional<std::string_view> GuidName(const EFI_GUID &guid);

} // namespace pei
