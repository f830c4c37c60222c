/** @file
  What the scenario PEIM keeps between its entry point, the pass-through
  services it installs and the calls the core makes back into it. The PEIM
  runs from the PEI volume in RAM, so this is ordinary writable data.
**/
#ifndef SCENARIO_PEI_H_
#define SCENARIO_PEI_H_

#include <PiPei.h>
#include <Ppi/DxeIpl.h>
#include <Ppi/LoadFile.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <ScenarioBlob.h>

extern EFI_GUID  gRegisterReadPpiGuid;
extern EFI_GUID  gHashSourcePpiGuid;
extern EFI_GUID  gSecurityConfigPublishedPpiGuid;

///
/// The platform's register-read service, as the module calls it.
///
typedef
UINT32
(EFIAPI *SCENARIO_READ_REGISTER)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN UINT32                  Index
  );

typedef struct {
  SCENARIO_READ_REGISTER    ReadRegister;
} SCENARIO_REGISTER_READ_PPI;

#define SCENARIO_REGISTER_INDEX  0x42
/// What an index the platform does not decode reads as.
#define SCENARIO_UNDECODED_REGISTER  0xFFFFFFFF

typedef
EFI_STATUS
(EFIAPI *SCENARIO_PEIM_ENTRY)(
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

typedef struct {
  CONST SCENARIO_BLOB_HEADER    *Blob;
  CONST EFI_PEI_SERVICES        **PeiServices;
  EFI_PEI_SERVICES              Original;  // the core's slots before the wrappers

  // The PEI core's image: its own calls are the ones a withheld service is
  // hidden from (its evaluation of dependency expressions among them).
  UINT32                        CoreBase;
  UINT32                        CoreSize;

  // The module, once the core has loaded it.
  UINT32                        ModuleBase;
  UINT32                        ModuleSize;
  SCENARIO_PEIM_ENTRY           ModuleEntry;
  BOOLEAN                       ModuleLoaded;
  BOOLEAN                       NotifyPhase;
  UINT64                        PoolUsed;  // what the module took from the pool
  UINT32                        TracedCalls;  // of the module's service calls (CallTrace.c)
  UINT32                        UntracedCalls;
  UINT32                        CallDepth;  // of the module's calls the current one runs inside

  // The real PCD service, and the pass-through installed in its place.
  CONST PCD_PPI                 *RealPcd;
  PCD_PPI                       Pcd;
  EFI_PEI_PPI_DESCRIPTOR        PcdDescriptor;
  BOOLEAN                       PcdWrapped;
  // Tokens a write of the module's succeeded on (bit n: token n).
  UINT64                        WrittenTokens;

  // The real variable service, and the pass-through installed in its place.
  CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI    *RealVariables;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI          Variables;
  EFI_PEI_PPI_DESCRIPTOR                   VariableDescriptor;
  BOOLEAN                                  VariablesWrapped;

  SCENARIO_REGISTER_READ_PPI    Register;
  EFI_PEI_PPI_DESCRIPTOR        RegisterDescriptor;
  EFI_PEI_PPI_DESCRIPTOR        *HashDescriptors;

  CONST EFI_PEI_LOAD_FILE_PPI   *CoreLoadFile;
  EFI_PEI_LOAD_FILE_PPI         LoadFile;
  EFI_PEI_PPI_DESCRIPTOR        LoadFileDescriptor;

  EFI_DXE_IPL_PPI               DxeIpl;
  EFI_PEI_PPI_DESCRIPTOR        DxeIplDescriptor;
  BOOLEAN                       DxeIplWatched;
} SCENARIO_STATE;

extern SCENARIO_STATE  gScenario;

//
// ScenarioLog.c: "scp: <event> key=value..." lines on the debug console, in
// the form the host decodes (tools/ovmf/HarnessLogDecode.cpp).
//
VOID
LogText (
  IN CONST CHAR8  *Text
  );

VOID
LogBytes (
  IN CONST UINT8  *Bytes,
  IN UINTN        Size
  );

VOID
LogHex (
  IN UINT32  Value
  );

VOID
LogBegin (
  IN CONST CHAR8  *Event
  );

VOID
LogField (
  IN CONST CHAR8  *Key,
  IN UINT32       Value
  );

VOID
LogEnd (
  VOID
  );

VOID
LogFault (
  IN CONST CHAR8  *Text
  );

//
// ScenarioBlob.c
//
BOOLEAN
BlobIsSound (
  IN CONST UINT8  *Blob,
  IN UINT32       Size
  );

CONST BLOB_BYTES *
FirstBytes (
  VOID
  );

CONST BLOB_BYTES *
NextBytes (
  IN CONST BLOB_BYTES  *Bytes
  );

//
// PcdPassThrough.c
//
BOOLEAN
WrapPcdService (
  VOID
  );

VOID
LogTokensReadBack (
  VOID
  );

//
// VariablePassThrough.c
//
BOOLEAN
WrapVariableService (
  VOID
  );

//
// CallTrace.c: the trace of the module's service calls, in the form the
// host decodes: "before" and "after" lines with the memory the arguments
// point at that a reader needs, then one "call" line with the service, the
// return address, the raw arguments and the result. Every block is bounded,
// and so is the number of calls traced; the rest are counted.
//

/// Bytes of a buffer traced at most: enough to recognise it.
#define TRACE_MAX_BUFFER_BYTES  256u
/// Descriptors of a list traced at most, and name characters.
#define TRACE_MAX_LIST_ENTRIES  8u
#define TRACE_MAX_NAME_CHARS    128u
/// Calls traced per run at most.
#define TRACE_MAX_CALLS  1024u

/// Around a service that may call the module back (a notification an
/// installation or registration fires): the calls the callback makes are
/// logged before the call they ran inside, one level deeper, and the host
/// puts them after it, where the model records them.
VOID
TraceEnter (
  VOID
  );

VOID
TraceLeave (
  VOID
  );

/// Whether this call is traced (FALSE past the limit, which counts it).
BOOLEAN
TraceBegin (
  VOID
  );

/// A value as it was before the call, at the address it was read from.
VOID
TraceBefore (
  IN CONST VOID  *At,
  IN UINT32      Value
  );

/// Size bytes at At, as they are after the call; nothing for NULL.
VOID
TraceAfter (
  IN CONST VOID  *At,
  IN UINTN       Size
  );

VOID
TraceGuid (
  IN CONST EFI_GUID  *Guid
  );

/// A PPI or notification descriptor list up to its terminating entry, with
/// each entry's GUID.
VOID
TraceList (
  IN CONST VOID  *List
  );

/// A NUL-terminated CHAR16 name with its terminator.
VOID
TraceName (
  IN CONST CHAR16  *Name
  );

/// The line that closes the call's record.
VOID
TraceCall (
  IN CONST CHAR8  *Service,
  IN VOID         *ReturnAddress,
  IN CONST UINT32 *Args,
  IN UINT32       Count,
  IN UINT32       Result
  );

/// "untraced calls=N" where the limit left calls out.
VOID
LogUntracedCalls (
  VOID
  );

//
// ModuleWatch.c
//
VOID
WatchModuleLoading (
  VOID
  );

BOOLEAN
CalledFromModule (
  IN VOID  *ReturnAddress
  );

//
// ServicesWatch.c
//
VOID
WrapServices (
  VOID
  );

/// Whether the scenario withholds this service: the core does not find it,
/// so no PEIM whose dependency expression needs it is dispatched.
BOOLEAN
HiddenFromCore (
  IN CONST EFI_GUID  *Guid
  );

/// Where the core's image lies, for HiddenFromCore; FALSE when not found.
BOOLEAN
FindCoreImage (
  VOID
  );

//
// ScenarioPei.c
//

/**
  Puts Interface in the place of the PPI that Old describes. Through the
  core's own ReInstallPpi, so that it is never traced as a call of the
  module's. Descriptor must outlive the run: the core keeps a pointer to it.

  @param[in]  Old         The installed PPI's descriptor, as LocatePpi found it.
  @param[in]  Guid        The PPI's GUID.
  @param[in]  Interface   What the PPI's users find from now on.
  @param[out] Descriptor  Filled in to describe Interface.

  @retval EFI_SUCCESS  Interface is installed in Old's place.
  @retval Others       What ReInstallPpi returned; Old stays installed.
**/
EFI_STATUS
ReplacePpi (
  IN  EFI_PEI_PPI_DESCRIPTOR  *Old,
  IN  EFI_GUID                *Guid,
  IN  VOID                    *Interface,
  OUT EFI_PEI_PPI_DESCRIPTOR  *Descriptor
  );

BOOLEAN
InstallHashSource (
  VOID
  );

/// Once the module's entry point has returned: the late hash source, what
/// the module left installed, the tokens read back, the end marker.
VOID
FinishAfterModule (
  VOID
  );

/// Logs the end marker and ends QEMU through its exit device.
VOID
EndRun (
  VOID
  );

#endif
