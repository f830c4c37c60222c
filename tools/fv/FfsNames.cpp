/*
 * Maps the type byte of a file or a section to its display name, and a value without one to its
 * hex form, so that a caller gets printable text for every byte.
 */
#include "FfsNames.h"

#include <fmt/format.h>

namespace fv {

std::string FileTypeName(std::uint8_t type) {
  switch (type) {
  case 0x01:
    return "RAW";
  case 0x02:
    return "FREEFORM";
  case 0x03:
    return "SECURITY_CORE";
  case 0x04:
    return "PEI_CORE";
  case 0x05:
    return "DXE_CORE";
  case 0x06:
    return "PEIM";
  case 0x07:
    return "DRIVER";
  case 0x08:
    return "COMBINED_PEIM_DRIVER";
  case 0x09:
    return "APPLICATION";
  case 0x0A:
    return "MM";
  case 0x0B:
    return "FIRMWARE_VOLUME_IMAGE";
  case 0x0C:
    return "COMBINED_MM_DXE";
  case 0x0D:
    return "MM_CORE";
  case 0x0E:
    return "MM_STANDALONE";
  case 0x0F:
    return "MM_CORE_STANDALONE";
  case 0xF0:
    return "FFS_PAD";
  default:
    return fmt::format("0x{:02X}", type);
  }
}

// Files and sections number their types separately: 0x01 is RAW for a file but COMPRESSION here,
// and RAW here is 0x19. A byte passed to the wrong function still yields a plausible name. 0x1A
// has no case and comes out as "0x1A".
std::string SectionTypeName(std::uint8_t type) {
  switch (type) {
  case 0x01:
    return "COMPRESSION";
  case 0x02:
    return "GUID_DEFINED";
  case 0x03:
    return "DISPOSABLE";
  case 0x10:
    return "PE32";
  case 0x11:
    return "PIC";
  case 0x12:
    return "TE";
  case 0x13:
    return "DXE_DEPEX";
  case 0x14:
    return "VERSION";
  case 0x15:
    return "USER_INTERFACE";
  case 0x16:
    return "COMPATIBILITY16";
  case 0x17:
    return "FIRMWARE_VOLUME_IMAGE";
  case 0x18:
    return "FREEFORM_SUBTYPE_GUID";
  case 0x19:
    return "RAW";
  case 0x1B:
    return "PEI_DEPEX";
  case 0x1C:
    return "MM_DEPEX";
  default:
    return fmt::format("0x{:02X}", type);
  }
}

} // namespace fv
