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
  mov esi, 0xFF89D02C       # the fixed field
  lea edi, [ebp - 44]
  mov ecx, 10
  rep movsb
  mov dword ptr [ebp - 48], 10
  LOCATE pcd_guid
  lea ecx, [ebp - 44]
  push ecx                  # Buffer
  lea ecx, [ebp - 48]
  push ecx                  # SizeOfBuffer
  push 16                   # TokenNumber
  call [eax + 0x4C]         # SetPtr
  add esp, 12
  lea eax, [ebp - 44]
  push eax                  # Ppi: the copy's first four bytes
  push 0                    # PpiDescriptor
  push 0                    # Instance
  call 9f
9:
  pop ecx
  lea ecx, [ecx + pcd_guid - 9b]
  push ecx                  # Guid
  push ebx                  # PeiServices
  mov eax, [ebx]
  call [eax + 0x20]         # LocatePpi
  add esp, 20
  add esp, 48
  pop edi
  pop esi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
