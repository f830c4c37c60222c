/*
 * Asks the pei table and passes on only the C name, if any.
 */
#include "KnownGuids.h"

#include "../pei/KnownGuids.h"

namespace fv {

std::optional<std::string_view> GuidName(const EFI_GUID &guid) {
  const std::optional<pei::GuidNames> names = pei::LookUpGuid(guid);
  if (!names)
    return std::nullopt;
  return names->c_name;
}

} // namespace fv
