# Publishes the fixed field's copy and a 32-byte value to the digest token,
# both from its stack, and clears neither.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  push esi
  push edi
  sub esp, 64
  mov ebx, [ebp + 12]       # PeiServices
  COPY_FIELD [ebp - 76]
  FILL_DIGEST [ebp - 60]
  mov dword ptr [ebp - 64], 32
  mov dword ptr [ebp - 24], 10
  LOCATE pcd_guid
  mov esi, eax
  SETPTR 16, [ebp - 76], [ebp - 24], esi
  SETPTR 26, [ebp - 60], [ebp - 64], esi
  add esp, 64
  pop edi
  pop esi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
