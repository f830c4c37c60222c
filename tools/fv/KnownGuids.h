// The names `inspect` gives GUIDs: the C names of the one table of GUID
// names (tools/pei/KnownGuids.h), as EDK II and a platform's DEC spell them.
#pragma once

#include <optional>
#include <string_view>

#include "PiPei.h"

namespace fv {

std::optional<std::string_view> GuidName(const EFI_GUID &guid);

} // namespace fv
