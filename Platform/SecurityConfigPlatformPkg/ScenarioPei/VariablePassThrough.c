/** @file
  A pass-through in front of the platform's variable service: the module's
  GetVariable calls go to the real service unchanged and are traced with
  what the real service answered; everyone else's calls are not even looked
  at.
**/
#include <Library/BaseMemoryLib.h>

#include "ScenarioPei.h"

STATIC
EFI_STATUS
EFIAPI
PassGetVariable (
  IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *This,
  IN CONST CHAR16                           *VariableName,
  IN CONST EFI_GUID                         *VariableGuid,
  OUT UINT32                                *Attributes,
  IN OUT UINTN                              *DataSize,
  OUT VOID                                  *Data
  )
{
  CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Real;
  EFI_STATUS                             Status;
  UINT32                                 Offered;
  UINT32                                 Args[6];

  Real = gScenario.RealVariables;
  if (!CalledFromModule (__builtin_return_address (0))) {
    return Real->GetVariable (Real, VariableName, VariableGuid, Attributes, DataSize, Data);
  }

  // What was offered, read before the service may change the size.
  Offered = DataSize != NULL ? (UINT32)*DataSize : 0;
  Status  = Real->GetVariable (Real, VariableName, VariableGuid, Attributes, DataSize, Data);
  if (TraceBegin ()) {
    TraceBefore (DataSize, Offered);
    TraceName (VariableName);
    TraceGuid (VariableGuid);
    TraceAfter (Attributes, sizeof (*Attributes));
    TraceAfter (DataSize, sizeof (*DataSize));
    if ((DataSize != NULL) && !EFI_ERROR (Status)) {
      TraceAfter (Data, *DataSize < TRACE_MAX_BUFFER_BYTES ? *DataSize : TRACE_MAX_BUFFER_BYTES);
    }

    Args[0] = (UINT32)(UINTN)This;
    Args[1] = (UINT32)(UINTN)VariableName;
    Args[2] = (UINT32)(UINTN)VariableGuid;
    Args[3] = (UINT32)(UINTN)Attributes;
    Args[4] = (UINT32)(UINTN)DataSize;
    Args[5] = (UINT32)(UINTN)Data;
    TraceCall ("GetVariable", __builtin_return_address (0), Args, 6, (UINT32)Status);
  }

  return Status;
}

/**
  Puts the pass-through in the real service's place, right before the
  module runs, as for the PCD service. Without a variable service there is
  nothing to pass through: the module does not find one either.
**/
BOOLEAN
WrapVariableService (
  VOID
  )
{
  EFI_PEI_PPI_DESCRIPTOR  *Old;
  VOID                    *Interface;

  if (gScenario.VariablesWrapped) {
    return TRUE;
  }

  Old       = NULL;
  Interface = NULL;
  if (EFI_ERROR (gScenario.Original.LocatePpi (gScenario.PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, &Old, &Interface)) ||
      (Interface == NULL))
  {
    return TRUE;
  }

  gScenario.RealVariables = (CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *)Interface;
  CopyMem (&gScenario.Variables, Interface, sizeof (gScenario.Variables));
  gScenario.Variables.GetVariable = PassGetVariable;
  if (EFI_ERROR (ReplacePpi (Old, &gEfiPeiReadOnlyVariable2PpiGuid, &gScenario.Variables, &gScenario.VariableDescriptor))) {
    LogFault ("the variable service could not be reinstalled");
    return FALSE;
  }

  gScenario.VariablesWrapped = TRUE;
  return TRUE;
}
