#include "KnownGuids.h"

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Guid.h"
#include "Guid/SecurityConfigPeiFile.h"
#include "Guid/SecurityConfigVariables.h"
#include "Ppi/HashSource.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"

namespace pei {

namespace {

struct OwnGuid {
  EFI_GUID guid;
  std::string_view c_name;
  std::string_view short_name;
};

// The short name is the constant's, less its _GUID.
constexpr std::string_view Short(std::string_view constant) {
  return constant.substr(0, constant.size() - std::string_view("_GUID").size());
}

#define SCP_GUID(constant, c_name)                                                                 \
  OwnGuid {                                                                                        \
    constant, c_name, Short(#constant)                                                             \
  }
// The C names are those the module's description and a platform's DEC use
// (EDK II's own for the two PPIs it declares too).
constexpr std::array kOwn = {
    SCP_GUID(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, "gEfiPeiReadOnlyVariable2PpiGuid"),
    SCP_GUID(PCD_PPI_GUID, "gPcdPpiGuid"),
    SCP_GUID(REGISTER_READ_PPI_GUID, "gRegisterReadPpiGuid"),
    SCP_GUID(HASH_SOURCE_PPI_GUID, "gHashSourcePpiGuid"),
    SCP_GUID(SECURITY_CONFIG_PUBLISHED_PPI_GUID, "gSecurityConfigPublishedPpiGuid"),
    SCP_GUID(SECURITY_CONFIG_VARIABLE_GUID, "gSecurityConfigVariableGuid"),
    SCP_GUID(VBC_VARIABLE_GUID, "gVbcVariableGuid"),
    // The module's FFS file, named by its module as a Guid.xref would.
    OwnGuid{SECURITY_CONFIG_PEI_FILE_GUID, "SecurityConfigPei", {}},
};
#undef SCP_GUID

struct Edk2Guid {
  EFI_GUID guid;
  std::string_view c_name;
};

// From the DEC files of the EDK II tree at build time (cmake/GuidTable.cmake),
// or the list kept in WellKnownGuids.inc where the build had no tree.
constexpr Edk2Guid kEdk2[] = {
#include "Edk2Guids.inc"
};

struct PlatformGuid {
  EFI_GUID guid;
  std::string_view c_name;
};

// Filled before any lookup (LoadGuidCrossReference's contract); the deque
// keeps each name where it is as more are added.
struct PlatformNames {
  std::deque<std::string> storage;
  std::vector<PlatformGuid> names;
};

PlatformNames &Platform() {
  static PlatformNames names;
  return names;
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

} // namespace

std::optional<GuidNames> LookUpGuid(const EFI_GUID &guid) {
  for (const OwnGuid &own : kOwn) {
    if (SameGuid(own.guid, guid))
      return GuidNames{own.c_name, own.short_name};
  }
  for (const PlatformGuid &named : Platform().names) {
    if (SameGuid(named.guid, guid))
      return GuidNames{named.c_name, {}};
  }
  for (const Edk2Guid &known : kEdk2) {
    if (SameGuid(known.guid, guid))
      return GuidNames{known.c_name, {}};
  }
  return std::nullopt;
}

std::optional<std::string_view> GuidName(const EFI_GUID &guid) {
  const std::optional<GuidNames> names = LookUpGuid(guid);
  if (!names)
    return std::nullopt;
  return names->short_name.empty() ? names->c_name : names->short_name;
}

std::optional<std::string> AddGuidCrossReference(std::string_view text, std::string_view source) {
  // Checked whole before anything is added: a refused file names nothing.
  std::vector<std::pair<EFI_GUID, std::string_view>> read;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty())
      continue; // GenFds puts one between the files and the GUIDs
    const std::size_t gap = line.find_first_of(" \t");
    const std::optional<EFI_GUID> guid = ParseGuid(line.substr(0, gap));
    const std::string_view name =
        gap == std::string_view::npos ? std::string_view() : Trim(line.substr(gap));
    if (!guid || name.empty()) {
      return fmt::format("{}: line {}: not \"GUID Name\" (a GUID in registry form, a space, "
                         "a name)",
                         source, line_number);
    }
    read.emplace_back(*guid, name);
  }
  PlatformNames &platform = Platform();
  for (const auto &[guid, name] : read) {
    platform.storage.emplace_back(name);
    platform.names.push_back({guid, platform.storage.back()});
  }
  return std::nullopt;
}

std::optional<std::string> LoadGuidCrossReference(const std::string &path) {
  // A Guid.xref of a large platform is some 100 KiB.
  constexpr std::uintmax_t kMaxBytes = 16u << 20;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error)
    return fmt::format("{}: cannot read: {}", path, error.message());
  if (!std::filesystem::is_regular_file(status))
    return fmt::format("{}: not a regular file", path);
  if (std::filesystem::file_size(path, error) > kMaxBytes || error)
    return fmt::format("{}: larger than {} MiB, not a GUID cross-reference", path, kMaxBytes >> 20);
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad())
    return fmt::format("{}: cannot read", path);
  return AddGuidCrossReference(text, path);
}

} // namespace pei
