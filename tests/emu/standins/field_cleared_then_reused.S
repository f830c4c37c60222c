# Publishes its copy of the fixed field, clears it, and at once stores a
# value of its own over part of the cleared copy, before any further
# service call, as a compiler reusing the slot may.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  push esi
  push edi
  sub esp, 48               # [ebp-44]: the copy, [ebp-48]: its size
  mov ebx, [ebp + 12]       # PeiServices
  COPY_FIELD [ebp - 44]
  mov dword ptr [ebp - 48], 10
  LOCATE pcd_guid
  SETPTR 16, [ebp - 44], [ebp - 48]
  lea edi, [ebp - 44]
  xor eax, eax
  mov ecx, 10
  rep stosb
  mov dword ptr [ebp - 44], 0x12345678
  add esp, 48
  pop edi
  pop esi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
