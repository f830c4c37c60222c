# Fills its digest buffer without clearing it first, publishes it, and
# clears it afterwards.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  push edi
  sub esp, 40               # [ebp-40]: the value, [ebp-44]: its size
  mov ebx, [ebp + 12]       # PeiServices
  FILL_DIGEST [ebp - 40]
  mov dword ptr [ebp - 44], 32
  LOCATE pcd_guid
  SETPTR 26, [ebp - 40], [ebp - 44]
  CLEAR_DIGEST [ebp - 40]
  add esp, 40
  pop edi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
