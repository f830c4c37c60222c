/** @file
  Module entry: reads each source in a fixed order and writes its tokens.
**/
#include "CpuAccess.h"
#include "Guid/SecurityConfigVariables.h"
#include "PcdPublish.h"
#include "PeiServicesAccess.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Ppi/SecurityConfigPublished.h"
#include "SecureZeroMem.h"
#include "SecurityConfigPei.h"
#include "SecurityConfigTokens.h"

static CONST EFI_PEI_PPI_DESCRIPTOR SecurityConfigPublishedPpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &SECURITY_CONFIG_PUBLISHED_PPI_GUID, NULL};

/**
  Reads one variable into Buffer and returns how many of its bytes the buffer
  now holds: 0 on an error status, otherwise the size the service reported,
  capped at the buffer. A warning status counts as success.
**/
static UINTN ReadVariable(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables,
                          IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT UINT8 *Buffer,
                          IN UINTN BufferSize) {
  UINTN DataSize = BufferSize;
  EFI_STATUS Status = Variables->GetVariable(Variables, Name, Guid, NULL, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    return 0;
  }
  return (DataSize < BufferSize) ? DataSize : BufferSize;
}

/// Publishes byte Offset of a variable only when the variable holds it, so
/// that no stack byte the service never wrote leaves the module.
static VOID PublishVariableByte(IN UINTN TokenNumber, IN CONST UINT8 *Buffer, IN UINTN Held,
                                IN UINTN Offset) {
  if (Offset < Held) {
    Set8Token(TokenNumber, Buffer[Offset]);
  }
}

static VOID PublishVariables(VOID) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = NULL;
  (VOID) FindPpi(&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, (VOID **)&Variables);
  if (Variables == NULL) {
    return;
  }

  // Cleared up front so that a service which reports more than it copied
  // still cannot hand stack contents to the PCD database.
  UINT8 SecurityConfig[SECURITY_CONFIG_VARIABLE_SIZE] = {0};
  UINTN Held = ReadVariable(Variables, SECURITY_CONFIG_VARIABLE_NAME,
                            &SECURITY_CONFIG_VARIABLE_GUID, SecurityConfig, sizeof(SecurityConfig));
  PublishVariableByte(TOKEN_SECURITY_CONFIG_BYTE10, SecurityConfig, Held, 10);
  PublishVariableByte(TOKEN_SECURITY_CONFIG_BYTE49, SecurityConfig, Held, 49);
  PublishVariableByte(TOKEN_SECURITY_CONFIG_BYTE45, SecurityConfig, Held, 45);
  PublishVariableByte(TOKEN_SECURITY_CONFIG_BYTE47, SecurityConfig, Held, 47);

  UINT8 Vbc[VBC_VARIABLE_SIZE] = {0};
  Held = ReadVariable(Variables, VBC_VARIABLE_NAME, &VBC_VARIABLE_GUID, Vbc, sizeof(Vbc));
  PublishVariableByte(TOKEN_VBC_BYTE0, Vbc, Held, 0);
  PublishVariableByte(TOKEN_VBC_BYTE4, Vbc, Held, 4);
}

/// Each test reads the flag word afresh, at the width the platform expects
/// for that bit: bytes for bits 2, 3 and 4, a word for bit 9.
static VOID PublishFlagWord(VOID) {
  SetBoolToken(TOKEN_FLAG_BIT2_SET, (ReadPhysical8(FLAG_WORD_ADDRESS) & FLAG_BIT2) != 0);
  SetBoolToken(TOKEN_FLAG_BIT9_CLEAR, (ReadPhysical16(FLAG_WORD_ADDRESS) & FLAG_BIT9) == 0);

  if ((ReadPhysical8(FLAG_WORD_ADDRESS) & FLAG_BITS3_4) != 0) {
    SetBoolToken(TOKEN_FLAG_BITS3_4_CLEAR, FALSE);
  } else {
    SetBoolToken(TOKEN_FLAG_BITS3_4_CLEAR, TRUE);
    SetBoolToken(TOKEN_CLEARED_WHEN_BITS3_4_CLEAR, FALSE);
  }
}

static VOID PublishFixedField(VOID) {
  UINT8 Field[FIXED_FIELD_SIZE];
  for (UINTN Index = 0; Index < FIXED_FIELD_SIZE; Index++) {
    Field[Index] = ReadPhysical8(FIXED_FIELD_ADDRESS + Index);
  }
  UINTN Size = FIXED_FIELD_SIZE;
  (VOID) SetPtrToken(TOKEN_FIXED_FIELD, &Size, Field);
  SecureZeroMem(Field, sizeof(Field));
}

/// The register service is looked up through the table the entry point was
/// handed, and that same table is what ReadRegister receives.
static VOID PublishRegister(IN CONST EFI_PEI_SERVICES **PeiServices) {
  REGISTER_READ_PPI *Register = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &REGISTER_READ_PPI_GUID, 0, NULL, (VOID **)&Register);
  if (EFI_ERROR(Status) || Register == NULL) {
    return;
  }
  UINT8 Value = (UINT8)Register->ReadRegister(PeiServices, PLATFORM_REGISTER_INDEX);
  SetBoolToken(TOKEN_REGISTER_BIT2_SET, (Value & REGISTER_BIT2) != 0);
}

/// Publishes now when the hash source is installed, else leaves it to the
/// notification. A source found without an interface counts as absent.
static VOID PublishOrAwaitDigest(VOID) {
  HASH_SOURCE_PPI *Source = NULL;
  if (!EFI_ERROR(FindPpi(&HASH_SOURCE_PPI_GUID, (VOID **)&Source)) && Source != NULL) {
    (VOID) PublishConfigDigest(Source);
  } else {
    RegisterNotifyList(&HashSourceNotifyList);
  }
}

extern "C" EFI_STATUS EFIAPI SecurityConfigPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                    IN CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;

  PublishVariables();
  PublishFlagWord();
  PublishFixedField();
  PublishRegister(PeiServices);

  // Not ready until the digest below, or the notification, has published.
  SetBoolToken(TOKEN_CONFIG_DIGEST_READY, FALSE);
  PublishOrAwaitDigest();

  InstallPpiList(&SecurityConfigPublishedPpiList);
  return EFI_SUCCESS;
}
