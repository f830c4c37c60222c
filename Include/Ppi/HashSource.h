/** @file
  The platform PPI that carries the 32-byte field whose digest the module
  publishes. Only HashedField is read; the rest belongs to its installer.
**/
#ifndef PPI_HASH_SOURCE_H_
#define PPI_HASH_SOURCE_H_

#include "PiPei.h"

constexpr EFI_GUID HASH_SOURCE_PPI_GUID = {
    0xED7C9CE9, 0x5912, 0x4807, {0xEC, 0x90, 0x22, 0x18, 0xBC, 0x7B, 0xFC, 0x6C}};

#define HASH_SOURCE_FIELD_OFFSET 21
#define HASH_SOURCE_FIELD_SIZE 32

typedef struct {
  UINT8 Reserved[HASH_SOURCE_FIELD_OFFSET];
  UINT8 HashedField[HASH_SOURCE_FIELD_SIZE];
} HASH_SOURCE_PPI;

static_assert(offsetof(HASH_SOURCE_PPI, HashedField) == 21, "HashedField offset");
static_assert(sizeof(HASH_SOURCE_PPI) == 53, "HASH_SOURCE_PPI size");

#endif
