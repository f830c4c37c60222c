/** @file
  Vendor GUIDs, names and buffer sizes of the two UEFI variables the module
  reads.
**/
#ifndef GUID_SECURITY_CONFIG_VARIABLES_H_
#define GUID_SECURITY_CONFIG_VARIABLES_H_

#include "PiPei.h"

constexpr EFI_GUID SECURITY_CONFIG_VARIABLE_GUID = {
    0xA2C1808F, 0x0D4F, 0x4CC9, {0xA6, 0x19, 0xD1, 0xE6, 0x41, 0xD3, 0x9D, 0x49}};

constexpr EFI_GUID VBC_VARIABLE_GUID = {
    0x2A4DC6B7, 0x41F5, 0x45DD, {0xB4, 0x6F, 0x2D, 0xD3, 0x34, 0xC1, 0xCF, 0x65}};

#define SECURITY_CONFIG_VARIABLE_NAME u"VexmarSecurityConfig"
#define VBC_VARIABLE_NAME u"VBC"

// The platform defines these sizes; 139 is not a typo for 128 or 140.
#define SECURITY_CONFIG_VARIABLE_SIZE 0x8B
#define VBC_VARIABLE_SIZE 0x19

#endif
