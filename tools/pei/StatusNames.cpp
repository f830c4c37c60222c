#include "StatusNames.h"

#include <map>

namespace pei {

std::optional<std::string_view> StatusName(EFI_STATUS status) {
#define SCP_STATUS(name)                                                                           \
  { name, #name }
  static const std::map<EFI_STATUS, std::string_view> names = {
      SCP_STATUS(EFI_SUCCESS),
      SCP_STATUS(EFI_WARN_UNKNOWN_GLYPH),
      SCP_STATUS(EFI_WARN_DELETE_FAILURE),
      SCP_STATUS(EFI_WARN_WRITE_FAILURE),
      SCP_STATUS(EFI_WARN_BUFFER_TOO_SMALL),
      SCP_STATUS(EFI_WARN_STALE_DATA),
      SCP_STATUS(EFI_LOAD_ERROR),
      SCP_STATUS(EFI_INVALID_PARAMETER),
      SCP_STATUS(EFI_UNSUPPORTED),
      SCP_STATUS(EFI_BAD_BUFFER_SIZE),
      SCP_STATUS(EFI_BUFFER_TOO_SMALL),
      SCP_STATUS(EFI_NOT_READY),
      SCP_STATUS(EFI_DEVICE_ERROR),
      SCP_STATUS(EFI_WRITE_PROTECTED),
      SCP_STATUS(EFI_OUT_OF_RESOURCES),
      SCP_STATUS(EFI_NOT_FOUND),
      SCP_STATUS(EFI_ACCESS_DENIED),
      SCP_STATUS(EFI_SECURITY_VIOLATION),
      {EFI_ERROR_BIT | 21, "EFI_ABORTED"},
  };
#undef SCP_STATUS
  auto it = names.find(status);
  if (it == names.end())
    return std::nullopt;
  return it->second;
}

} // namespace pei
