# Calls Set8 with the token only: the value's slot is stack that nobody
# wrote.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  LOCATE pcd_guid
  sub esp, 256              # below anything used so far
  push 19                   # TokenNumber; Value left out
  call [eax + 0x3C]         # Set8
  add esp, 4 + 256
  pop ebx
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
