# Asks LocatePpi to store the interface pointer in flash.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  push 0xFF89D000           # Ppi
  LOCATE_PPI pcd_guid
  pop ebx
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
