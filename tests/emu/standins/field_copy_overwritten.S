# Publishes its copy of the fixed field and never clears it; the next
# lookup's result lands on the copy's first four bytes, as when a compiler
# reuses the slot, so the copy no longer appears whole anywhere.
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
  lea eax, [ebp - 44]
  push eax                  # Ppi: the copy's first four bytes
  LOCATE_PPI pcd_guid
  add esp, 48
  pop edi
  pop esi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
