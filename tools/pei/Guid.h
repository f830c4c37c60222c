// GUID comparison and the registry text form ("A2C1808F-0D4F-...").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "PiPei.h"

namespace pei {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);
std::optional<EFI_GUID> ParseGuid(std::string_view text);
std::string FormatGuid(const EFI_GUID &guid);
EFI_GUID GuidFromBytes(std::span<const std::uint8_t, 16> bytes);

} // namespace pei
