/** @file
  The module's own identity in a firmware volume: the FFS file name every
  platform that carries it will know it by. Never change it.
**/
#ifndef GUID_SECURITY_CONFIG_PEI_FILE_H_
#define GUID_SECURITY_CONFIG_PEI_FILE_H_

#include "PiPei.h"

constexpr EFI_GUID SECURITY_CONFIG_PEI_FILE_GUID = {
    0xA3FF317D, 0x47C0, 0x41B6, {0x88, 0xCE, 0x93, 0x3E, 0xDE, 0x65, 0x4F, 0x57}};

#define SECURITY_CONFIG_PEI_BASE_NAME u"SecurityConfigPei"
#define SECURITY_CONFIG_PEI_VERSION_STRING u"1.0"

#endif
