/** @file
  The platform's register-read service. Which register an index selects and
  how it is read belong to the platform.
**/
#ifndef PPI_REGISTER_READ_H_
#define PPI_REGISTER_READ_H_

#include "PiPei.h"

constexpr EFI_GUID REGISTER_READ_PPI_GUID = {
    0x615BE403, 0xB01E, 0x4BFA, {0xA1, 0x57, 0xEC, 0xA2, 0x29, 0x07, 0x57, 0x3A}};

/**
  Reads one of the platform's registers.

  @param[in]  PeiServices  The services table.
  @param[in]  Index        Which register; what it selects belongs to the
                           platform.

  @return The register's value.
**/
typedef UINT32(EFIAPI *REGISTER_READ)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Index);

typedef struct {
  REGISTER_READ ReadRegister;
} REGISTER_READ_PPI;

#endif
