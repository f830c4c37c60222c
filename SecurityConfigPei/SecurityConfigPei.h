/** @file
  Entry points of the security configuration publisher, and the digest
  publication the entry point hands over to.
**/
#ifndef SECURITY_CONFIG_PEI_H_
#define SECURITY_CONFIG_PEI_H_

#include "PiPei.h"
#include "Ppi/HashSource.h"

/// Dispatched once by the PEI Foundation. Reads every source, writes the
/// tokens in their fixed order, publishes the digest or arranges for it, and
/// announces itself. Always returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI SecurityConfigPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                    IN CONST EFI_PEI_SERVICES **PeiServices);

/// Writes the SHA-256 digest of Source->HashedField to the digest token and
/// then sets the ready token. When no hash context can be allocated nothing
/// is written: the ready token must not claim a digest that was never
/// computed. Always returns EFI_SUCCESS.
EFI_STATUS PublishConfigDigest(IN CONST HASH_SOURCE_PPI *Source);

/// Runs when the hash-source PPI is installed after the entry point. Its
/// arguments are ignored: instance 0 is looked up afresh, so the digest is
/// always that of instance 0. Returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI HashSourceNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                              IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                              IN VOID *Ppi);

/// One-entry notification list naming HashSourceNotify.
extern CONST EFI_PEI_NOTIFY_DESCRIPTOR HashSourceNotifyList;

#endif
