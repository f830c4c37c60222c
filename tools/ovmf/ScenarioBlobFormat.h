// The scenario as the harness PEIM reads it from fw_cfg: fixed-size
// little-endian records, so that freestanding IA-32 code can walk it with
// bounds checks and no parser. Written by the host from a pei::Scenario
// (ScenarioBlob.cpp), read by the harness (harness/HarnessBlob.cpp).
#pragma once

#include <stdint.h>

#include "PiPei.h"

#define SCENARIO_BLOB_MAGIC 0x42504353u // "SCPB"
#define SCENARIO_BLOB_VERSION 2u
#define SCENARIO_BLOB_FW_CFG_NAME "opt/secpei/scenario"
// Far above any scenario the reader accepts; the harness refuses more.
#define SCENARIO_BLOB_MAX_BYTES (8u << 20)

// Header flags.
#define BLOB_VARIABLE_SERVICE 0x001u
#define BLOB_PCD_SERVICE 0x002u
#define BLOB_REGISTER 0x004u
#define BLOB_HASH_SOURCE 0x008u
#define BLOB_HASH_SOURCE_AFTER 0x010u
#define BLOB_NULL_VARIABLE 0x020u
#define BLOB_NULL_PCD 0x040u
#define BLOB_NULL_REGISTER 0x080u
#define BLOB_NULL_HASH_SOURCE 0x100u
// The firmware's own variable service answers from the flash store.
#define BLOB_REAL_VARIABLE_STORE 0x200u

// Services whose every call a scenario can force, in the order of
// SCENARIO_BLOB_HEADER::Forced (the host checks them against its services
// table, ScenarioBlob.cpp).
enum BlobForcedService {
  BLOB_FORCE_INSTALL_PPI,
  BLOB_FORCE_LOCATE_PPI,
  BLOB_FORCE_NOTIFY_PPI,
  BLOB_FORCE_ALLOCATE_POOL,
  BLOB_FORCE_GET_VARIABLE,
  BLOB_FORCED_SERVICES
};

typedef struct {
  UINT32 Magic;
  UINT32 Version;
  UINT32 TotalSize;
  UINT32 Flags;
  UINT32 RegisterValue;
  UINT32 PoolBytes;
  UINT32 ForcedMask; // bit n: service n is forced
  UINT32 Forced[BLOB_FORCED_SERVICES];
  // FFS name of the module's file: its loading is the one the harness
  // watches (load address, entry status, which calls are the module's).
  EFI_GUID ModuleFile;
  UINT32 TokenCount;
  UINT32 TokenOffset; // BLOB_TOKEN[TokenCount]
  UINT32 VariableCount;
  UINT32 VariableOffset; // BLOB_VARIABLE records, each RecordSize long
  UINT32 HashCount;      // the first instance, then the extra ones
  UINT32 HashOffset;     // BLOB_BYTES records
} SCENARIO_BLOB_HEADER;

#define BLOB_TOKEN_UNKNOWN 0u // not in the platform's table
#define BLOB_TOKEN_UINT8 1u
#define BLOB_TOKEN_BOOLEAN 2u
#define BLOB_TOKEN_POINTER 3u

#define BLOB_TOKEN_FORCED 0x1u
#define BLOB_TOKEN_SIZE_OUT 0x2u

typedef struct {
  UINT32 Number;
  UINT32 Kind;
  UINT32 MaxSize;
  UINT32 Flags;
  UINT32 ForcedStatus; // every write fails with it, not applied
  UINT32 SizeOut;      // a failing SetPtr leaves this in the caller's size
} BLOB_TOKEN;

#define BLOB_VARIABLE_STATUS 0x1u

typedef struct {
  UINT32 RecordSize; // this header, the name and the data, rounded up to 4
  UINT32 NameChars;  // UTF-16 code units, no terminator stored
  UINT32 DataSize;
  UINT32 Flags;
  UINT32 Status;
  UINT32 Attributes;
  EFI_GUID Guid;
  // CHAR16 Name[NameChars]; UINT8 Data[DataSize];
} BLOB_VARIABLE;

typedef struct {
  UINT32 RecordSize; // rounded up to 4
  UINT32 Size;
  // UINT8 Bytes[Size];
} BLOB_BYTES;

static_assert(sizeof(SCENARIO_BLOB_HEADER) == 28 + 4 * BLOB_FORCED_SERVICES + 16 + 24,
              "blob header layout");
static_assert(sizeof(BLOB_TOKEN) == 24, "blob token layout");
static_assert(sizeof(BLOB_VARIABLE) == 40, "blob variable layout");
