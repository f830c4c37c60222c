// GUID comparison and the registry text form ("A2C1808F-0D4F-...").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "PiPei.h"

namespace pei {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);
std::optional<EFI_GUID> ParseGuid(std::string_view text);
std::string FormatGuid(const EFI_GUID &guid);
// The 16 bytes a GUID is stored as in firmware files, variable stores and
// guest memory, and back.
EFI_GUID GuidFromBytes(std::span<const std::uint8_t, 16> bytes);
std::array<std::uint8_t, 16> GuidToBytes(const EFI_GUID &guid);

} // namespace pei
