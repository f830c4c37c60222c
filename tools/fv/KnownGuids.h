// Names for the GUIDs a firmware engineer expects to see spelled out: the
// PPIs this module's dependency expression and services name, and the
// file systems and section definitions the reader walks.
#pragma once

#include <optional>
#include <string_view>

#include "PiPei.h"

namespace fv {

std::optional<std::string_view> GuidName(const EFI_GUID &guid);

} // namespace fv
