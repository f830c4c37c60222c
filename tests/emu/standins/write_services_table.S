# Overwrites the LocatePpi slot of the services table, which belongs to the
# PEI Foundation.
.include "StandIn.inc"
  mov ecx, [esp + 8]        # PeiServices
  mov ecx, [ecx]
  mov dword ptr [ecx + 0x20], 0
  xor eax, eax
  ret
