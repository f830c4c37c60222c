// The one table of GUID names every tool here reads: the project's own GUIDs
// (Include/), the names a platform's build gave (its Guid.xref), and the
// well-known GUIDs, PPIs and protocols of UEFI, PI and
// EDK II's packages, as EDK II's DEC files spell them. The trace and
// `inspect` both look names up here, so they never name one GUID two ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "PiPei.h"

namespace pei {

struct GuidNames {
  // As EDK II code and a platform's DEC name it: "gPcdPpiGuid". A module file
  // from a Guid.xref is named by its module: "PcdPeim".
  std::string_view c_name;
  // The project's own for its GUIDs, the constant of Include/ less _GUID
  // ("PCD_PPI"); empty for every other.
  std::string_view short_name;
};

std::optional<GuidNames> LookUpGuid(const EFI_GUID &guid);

// What a trace calls the GUID: its short name where it has one, else its C name.
std::optional<std::string_view> GuidName(const EFI_GUID &guid);

// Adds the names of a platform's Guid.xref (GenFds writes it beside the
// volumes: a line "GUID Name" for each module file, then for each GUID, PPI
// and protocol its modules use). The project's own names stay; the
// platform's go before EDK II's. Nothing, or why the file was refused, with
// the path and line. Call it before any lookup runs on another thread.
std::optional<std::string> LoadGuidCrossReference(const std::string &path);

// The same from text; `source` names it in an error.
std::optional<std::string> AddGuidCrossReference(std::string_view text, std::string_view source);

} // namespace pei
