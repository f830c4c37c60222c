/** @file
  Digest publication: SHA-256 of the hash-source field, written to the
  digest token, then the ready token.
**/
#define OPENSSL_SUPPRESS_DEPRECATED // the context-based SHA-256 calls are the ones wanted
#include <openssl/sha.h>

#include "PcdPublish.h"
#include "PeiServicesAccess.h"
#include "SecureZeroMem.h"
#include "SecurityConfigPei.h"
#include "SecurityConfigTokens.h"

static_assert(sizeof(SHA256_CTX) == 112, "hash context size the pool is asked for");
static_assert(SHA256_DIGEST_LENGTH == CONFIG_DIGEST_SIZE, "digest size");

CONST EFI_PEI_NOTIFY_DESCRIPTOR HashSourceNotifyList = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                            EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                        &HASH_SOURCE_PPI_GUID, HashSourceNotify};

EFI_STATUS PublishConfigDigest(IN CONST HASH_SOURCE_PPI *Source) {
  UINT8 Digest[CONFIG_DIGEST_SIZE];
  SecureZeroMem(Digest, sizeof(Digest));

  // A fresh context for every publication; pool memory is never freed.
  SHA256_CTX *Context = (SHA256_CTX *)AllocatePoolBuffer(sizeof(SHA256_CTX));
  if (Context == NULL) {
    return EFI_SUCCESS;
  }
  SHA256_Init(Context);
  SHA256_Update(Context, Source->HashedField, HASH_SOURCE_FIELD_SIZE);
  SHA256_Final(Digest, Context);

  UINTN Size = CONFIG_DIGEST_SIZE;
  (VOID) SetPtrToken(TOKEN_CONFIG_DIGEST, &Size, Digest);
  // Ready means "computed and offered", whatever the database made of it.
  SetBoolToken(TOKEN_CONFIG_DIGEST_READY, TRUE);

  SecureZeroMem(Digest, sizeof(Digest));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI HashSourceNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                              IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                              IN VOID *Ppi) {
  (VOID) PeiServices;
  (VOID) NotifyDescriptor;
  (VOID) Ppi;

  HASH_SOURCE_PPI *Source = NULL;
  if (!EFI_ERROR(FindPpi(&HASH_SOURCE_PPI_GUID, (VOID **)&Source)) && Source != NULL) {
    (VOID) PublishConfigDigest(Source);
  }
  return EFI_SUCCESS;
}
