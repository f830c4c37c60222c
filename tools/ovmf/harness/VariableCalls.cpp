/** @file
  The variable service the module finds: its calls answered from the
  scenario's store by the stand-in, or with the real store by the firmware's
  own service, and traced.
**/
#include "CallTrace.h"
#include "HarnessLog.h"
#include "HarnessState.h"

/// Every caller but the module (PEIMs the core dispatches after it) keeps
/// the platform's real store; the module's calls are traced.
EFI_STATUS EFIAPI StandInGetVariable(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                     IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VariableGuid,
                                     OUT UINT32 *Attributes, IN OUT UINTN *DataSize,
                                     OUT VOID *Data) {
  if (!CalledFromModule(__builtin_return_address(0))) {
    return gHarness.CoreVariables.GetVariable(&gHarness.CoreVariables, VariableName, VariableGuid,
                                              Attributes, DataSize, Data);
  }
  CONST UINT32 Offered = DataSize != NULL ? (UINT32)*DataSize : 0;
  EFI_STATUS Status =
      (gHarness.Blob->Flags & BLOB_REAL_VARIABLE_STORE) != 0
          ? gHarness.CoreVariables.GetVariable(&gHarness.CoreVariables, VariableName, VariableGuid,
                                               Attributes, DataSize, Data)
          : StandInLookup(VariableName, VariableGuid, Attributes, DataSize, Data);
  if (TraceBegin()) {
    TraceBefore(DataSize, Offered);
    TraceName(VariableName);
    TraceGuid(VariableGuid);
    TraceAfter(Attributes, sizeof(*Attributes));
    TraceAfter(DataSize, sizeof(*DataSize));
    if (DataSize != NULL && !EFI_ERROR(Status)) {
      TraceAfter(Data, *DataSize < TRACE_MAX_BUFFER_BYTES ? *DataSize : TRACE_MAX_BUFFER_BYTES);
    }
    CONST UINT32 Args[] = {(UINT32)(UINTN)This,         (UINT32)(UINTN)VariableName,
                           (UINT32)(UINTN)VariableGuid, (UINT32)(UINTN)Attributes,
                           (UINT32)(UINTN)DataSize,     (UINT32)(UINTN)Data};
    TraceCall("GetVariable", __builtin_return_address(0), Args, 6, Status);
  }
  return Status;
}
