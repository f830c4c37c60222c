# Takes 16 bytes from the pool and writes past them.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  push 0                    # the buffer, written by AllocatePool
  mov eax, esp
  push eax                  # Buffer
  push 16                   # Size
  push ebx                  # PeiServices
  mov eax, [ebx]
  call [eax + 0x4C]         # AllocatePool
  add esp, 12
  pop eax
  mov dword ptr [eax + 16], 0
  pop ebx
  xor eax, eax
  ret
