/** @file
  Installed with no interface once the module has run: its presence is the
  whole message. The digest may still be pending then (see the ready token).
**/
#ifndef PPI_SECURITY_CONFIG_PUBLISHED_H_
#define PPI_SECURITY_CONFIG_PUBLISHED_H_

#include "PiPei.h"

constexpr EFI_GUID SECURITY_CONFIG_PUBLISHED_PPI_GUID = {
    0x18DF1DFE, 0x6321, 0x4722, {0xA3, 0xE1, 0xA9, 0x46, 0x71, 0x1D, 0x55, 0xCE}};

#endif
