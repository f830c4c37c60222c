/** @file
  The read-only variable service that the PEI Foundation's variable module
  installs.
**/
#ifndef PPI_READ_ONLY_VARIABLE2_H_
#define PPI_READ_ONLY_VARIABLE2_H_

#include "PiPei.h"

constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};

typedef struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI EFI_PEI_READ_ONLY_VARIABLE2_PPI;

/**
  Reads a UEFI variable.

  @param[in]      This          The service's interface.
  @param[in]      VariableName  The variable's name, NUL-terminated UTF-16.
  @param[in]      VariableGuid  The variable's vendor GUID.
  @param[out]     Attributes    Its attributes; NULL when not wanted.
  @param[in, out] DataSize      On input, the size of Data. On output, the
                                variable's size.
  @param[out]     Data          Where its data is copied.

  @retval EFI_SUCCESS            The variable was copied into Data.
  @retval EFI_NOT_FOUND          No such variable.
  @retval EFI_BUFFER_TOO_SMALL   Data is too small; *DataSize is the size
                                 needed and Data was not written.
  @retval EFI_INVALID_PARAMETER  VariableName, VariableGuid or DataSize is
                                 NULL, or Data is NULL where it was needed.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  IN CONST CHAR16 *VariableName,
                                                  IN CONST EFI_GUID *VariableGuid,
                                                  OUT UINT32 *Attributes OPTIONAL,
                                                  IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);

struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_UNUSED_SERVICE NextVariableName;
};

static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0, "GetVariable first");

#endif
