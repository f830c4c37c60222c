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
  mov esi, 0xFF89D02C       # the fixed field
  lea edi, [ebp - 76]
  mov ecx, 10
  rep movsb
  lea edi, [ebp - 60]       # the published value: 0x40, 0x41, ...
  mov ecx, 32
  mov al, 0x40
2:
  stosb
  inc al
  loop 2b
  mov dword ptr [ebp - 64], 32
  mov dword ptr [ebp - 24], 10
  LOCATE pcd_guid
  mov esi, eax
  lea ecx, [ebp - 76]
  push ecx                  # Buffer
  lea ecx, [ebp - 24]
  push ecx                  # SizeOfBuffer
  push 16                   # TokenNumber
  call [esi + 0x4C]         # SetPtr
  add esp, 12
  lea ecx, [ebp - 60]
  push ecx                  # Buffer
  lea ecx, [ebp - 64]
  push ecx                  # SizeOfBuffer
  push 26                   # TokenNumber
  call [esi + 0x4C]         # SetPtr
  add esp, 12
  add esp, 64
  pop edi
  pop esi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
