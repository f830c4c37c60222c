# Publishes a 32-byte value to the digest token from a function of its own,
# cleared before it is filled but not after; the calls that follow reuse
# the stack it was left on.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  mov ebx, [ebp + 12]       # PeiServices
  call publish
  LOCATE pcd_guid
  push 1
  push 27                   # TokenNumber
  call [eax + 0x50]         # SetBool
  add esp, 8
  pop ebx
  pop ebp
  xor eax, eax
  ret
publish:
  push ebp
  mov ebp, esp
  push edi
  sub esp, 40               # [ebp-36]: the value, [ebp-40]: its size
  CLEAR_DIGEST [ebp - 36]
  FILL_DIGEST [ebp - 36]
  mov dword ptr [ebp - 40], 32
  LOCATE pcd_guid
  lea ecx, [ebp - 36]
  push ecx                  # Buffer
  lea ecx, [ebp - 40]
  push ecx                  # SizeOfBuffer
  push 26                   # TokenNumber
  call [eax + 0x4C]         # SetPtr
  add esp, 12 + 40
  pop edi
  pop ebp
  ret
pcd_guid:
  PCD_PPI_GUID
