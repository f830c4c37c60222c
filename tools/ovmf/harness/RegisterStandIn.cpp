/** @file
  The platform register PPI: one decoded index, and a check that the module
  hands it the services table the core passed to the module's entry point.
**/
#include "CallTrace.h"
#include "HarnessLog.h"
#include "HarnessState.h"
#include "SecurityConfigTokens.h"

// What an index the platform does not decode reads as.
#define UNDECODED_REGISTER 0xFFFFFFFFu

UINT32 EFIAPI StandInReadRegister(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Index) {
  CheckModuleServices("ReadRegister", PeiServices);
  CONST UINT32 Value =
      Index == PLATFORM_REGISTER_INDEX ? gHarness.Blob->RegisterValue : UNDECODED_REGISTER;
  if (CalledFromModule(__builtin_return_address(0)) && TraceBegin()) {
    CONST UINT32 Args[] = {(UINT32)(UINTN)PeiServices, Index};
    TraceCall("ReadRegister", __builtin_return_address(0), Args, 2, Value);
  }
  return Value;
}
