# Publishes ten bytes of its stack to the fixed-field token without having
# written them.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  sub esp, 32               # the buffer, never written
  mov ebx, [ebp + 12]       # PeiServices
  push 10                   # SizeOfBuffer's cell
  LOCATE pcd_guid
  lea ecx, [ebp - 36]
  push ecx                  # Buffer
  lea ecx, [ebp - 40]
  push ecx                  # SizeOfBuffer
  push 16                   # TokenNumber
  call [eax + 0x4C]         # SetPtr
  add esp, 12 + 4 + 32
  pop ebx
  pop ebp
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
