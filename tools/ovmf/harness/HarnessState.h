/** @file
  What the harness keeps between its entry point, the stand-in services it
  installed and the notifications the core calls it back through. The
  harness runs from RAM, so this lives in its writable data.
**/
#ifndef HARNESS_STATE_H_
#define HARNESS_STATE_H_

#include "HarnessPi.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "ScenarioBlobFormat.h"

typedef EFI_STATUS(EFIAPI *HARNESS_PEIM_ENTRY)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                               IN CONST EFI_PEI_SERVICES **PeiServices);

typedef struct {
  BOOLEAN Changed;
  UINT32 Size;
  UINT8 *Value; // MaxSize bytes
} HARNESS_TOKEN_VALUE;

typedef struct {
  CONST SCENARIO_BLOB_HEADER *Blob;
  CONST BLOB_TOKEN *Tokens;
  HARNESS_TOKEN_VALUE *TokenValues;

  CONST EFI_PEI_SERVICES **PeiServices; // as the core handed them to the harness
  HARNESS_PEI_SERVICES Original;        // the core's slots before the harness wrapped them

  // The module, once the core has loaded it.
  UINT32 ModuleBase;
  UINT32 ModuleSize;
  HARNESS_PEIM_ENTRY ModuleEntry;
  CONST EFI_PEI_SERVICES **ModuleServices; // as the core handed them to the module
  BOOLEAN ModuleLoaded;
  BOOLEAN NotifyPhase;
  BOOLEAN Finished;

  UINT64 PoolNext; // the pool the scenario grants the module
  UINT64 PoolUsed;
  UINT32 TracedCalls; // of the module's service calls (CallTrace.cpp)
  UINT32 UntracedCalls;
  UINT32 CallDepth; // of the module's calls the current one runs inside

  PCD_PPI Pcd;
  PCD_PPI CorePcd; // the platform's, for every caller but the module
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Variables;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI CoreVariables;
  // The platform's descriptors, put back once the module is done with a
  // service the scenario withheld, so the rest of PEI finds it again.
  EFI_PEI_PPI_DESCRIPTOR *CorePcdDescriptor;
  EFI_PEI_PPI_DESCRIPTOR *CoreVariableDescriptor;
  BOOLEAN Restored;
  EFI_DXE_IPL_PPI DxeIpl;
  EFI_PEI_PPI_DESCRIPTOR DxeIplDescriptor;
  BOOLEAN DxeIplWatched;
  REGISTER_READ_PPI Register;
  EFI_PEI_LOAD_FILE_PPI LoadFile;
  CONST EFI_PEI_LOAD_FILE_PPI *CoreLoadFile;

  EFI_PEI_PPI_DESCRIPTOR PcdDescriptor;
  EFI_PEI_PPI_DESCRIPTOR VariableDescriptor;
  EFI_PEI_PPI_DESCRIPTOR RegisterDescriptor;
  EFI_PEI_PPI_DESCRIPTOR LoadFileDescriptor;
  EFI_PEI_PPI_DESCRIPTOR ReadyDescriptor;
  EFI_PEI_PPI_DESCRIPTOR *HashDescriptors; // HashCount of them, one list
} HARNESS_STATE;

extern HARNESS_STATE gHarness;

// HarnessBlob.cpp
BOOLEAN BlobIsSound(IN CONST UINT8 *Blob, IN UINT32 Size);
CONST BLOB_VARIABLE *FirstVariable(VOID);
CONST BLOB_VARIABLE *NextVariable(IN CONST BLOB_VARIABLE *Variable);
CONST CHAR16 *VariableName(IN CONST BLOB_VARIABLE *Variable);
CONST UINT8 *VariableData(IN CONST BLOB_VARIABLE *Variable);
CONST BLOB_BYTES *FirstBytes(VOID);
CONST BLOB_BYTES *NextBytes(IN CONST BLOB_BYTES *Bytes);
BOOLEAN ServiceForced(IN UINT32 Service, OUT EFI_STATUS *Status);

// PcdRecorder.cpp, VariableStandIn.cpp, RegisterStandIn.cpp
EFI_STATUS EFIAPI RecordSet8(IN UINTN TokenNumber, IN UINT8 Value);
EFI_STATUS EFIAPI RecordSetBool(IN UINTN TokenNumber, IN BOOLEAN Value);
EFI_STATUS EFIAPI RecordSetPtr(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);
VOID LogChangedTokens(VOID);
/// The GetVariable rules over the scenario's store, for the module's calls.
EFI_STATUS StandInLookup(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VariableGuid,
                         OUT UINT32 *Attributes, IN OUT UINTN *DataSize, OUT VOID *Data);
/// The module's calls answered from the scenario's store, or with the real
/// store by the firmware's own service; every other caller's by the latter.
EFI_STATUS EFIAPI StandInGetVariable(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                     IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VariableGuid,
                                     OUT UINT32 *Attributes, IN OUT UINTN *DataSize,
                                     OUT VOID *Data);
UINT32 EFIAPI StandInReadRegister(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Index);

// ScopedServices.cpp
VOID WrapServices(VOID);
BOOLEAN CalledFromModule(IN VOID *ReturnAddress);
VOID CheckModuleServices(IN CONST char *Service, IN CONST EFI_PEI_SERVICES **PeiServices);

// ModuleWatch.cpp
VOID WatchModuleLoading(VOID);

// HarnessEntry.cpp
[[noreturn]] VOID FinishRun(VOID);
/// Once the module's entry point has returned: the late hash source, then
/// the withheld services put back.
VOID AfterModule(VOID);

BOOLEAN SameGuid(IN CONST EFI_GUID *A, IN CONST EFI_GUID *B);
VOID CopyBytes(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Size);

#endif
