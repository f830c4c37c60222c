# Fills its digest buffer without clearing it first, publishes it, and
# clears it afterwards.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  push edi
  sub esp, 40               # [ebp-40]: the value, [ebp-44]: its size
  mov ebx, [ebp + 12]       # PeiServices
  lea edi, [ebp - 40]       # the value: 0x40, 0x41, ...
  mov ecx, 32
  mov al, 0x40
2:
  stosb
  inc al
  loop 2b
  mov dword ptr [ebp - 44], 32
  LOCATE pcd_guid
  lea ecx, [ebp - 40]
  push ecx                  # Buffer
  lea ecx, [ebp - 44]
  push ecx                  # SizeOfBuffer
  push 26                   # TokenNumber
  call [eax + 0x4C]         # SetPtr
  add esp, 12
  lea edi, [ebp - 40]
  xor eax, eax
  mov ecx, 8
  rep stosd
  add esp, 40
  pop edi
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
