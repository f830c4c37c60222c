/** @file
  Entry points of the security configuration publisher, and the digest
  publication the entry point hands over to.
**/
#ifndef SECURITY_CONFIG_PEI_H_
#define SECURITY_CONFIG_PEI_H_

#include "PiPei.h"
#include "Ppi/HashSource.h"

/**
  The module's entry point, dispatched once by the PEI Foundation. Reads
  every source, writes the tokens in their fixed order, publishes the digest
  or arranges for it, and announces itself.

  @param[in]  FileHandle   The module's file; not used.
  @param[in]  PeiServices  The services table; the register service is
                           located and called through it.

  @retval EFI_SUCCESS  Always: what could not be read is left unpublished.
**/
extern "C" EFI_STATUS EFIAPI SecurityConfigPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                    IN CONST EFI_PEI_SERVICES **PeiServices);

/**
  Writes the SHA-256 digest of Source->HashedField to the digest token and
  then sets the ready token. When no hash context can be allocated nothing
  is written: the ready token must not claim a digest that was never
  computed.

  @param[in]  Source  The hash-source PPI's interface.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS PublishConfigDigest(IN CONST HASH_SOURCE_PPI *Source);

/**
  Runs when the hash-source PPI is installed after the entry point, and
  publishes the digest.

  @param[in]  PeiServices       Ignored: the table is found afresh.
  @param[in]  NotifyDescriptor  Ignored.
  @param[in]  Ppi               Ignored: instance 0 is located afresh, so the
                                digest is always that of instance 0.

  @retval EFI_SUCCESS  Always.
**/
extern "C" EFI_STATUS EFIAPI HashSourceNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                              IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                              IN VOID *Ppi);

/// One-entry notification list naming HashSourceNotify.
extern CONST EFI_PEI_NOTIFY_DESCRIPTOR HashSourceNotifyList;

#endif
