# Leaves a stale return address on the stack (a call made from deeper
# down), then publishes a 32-byte value to the digest token from a function
# whose frame covers that cell without writing it, clearing the buffer
# before and after. Once it has returned, the entry point's next calls
# overwrite where the buffer was.
.include "StandIn.inc"
  push ebp
  mov ebp, esp
  push ebx
  mov ebx, [ebp + 12]       # PeiServices
  sub esp, 32
  call helper               # its return cell lies 36 bytes down
  add esp, 32
  call publish
  sub esp, 40               # over the buffer publish left behind
  LOCATE pcd_guid
  push 1
  push 27                   # TokenNumber
  call [eax + 0x50]         # SetBool
  add esp, 8 + 40
  pop ebx
  pop ebp
  xor eax, eax
  ret
helper:
  ret
publish:
  push ebp
  mov ebp, esp
  push edi
  sub esp, 60               # [ebp-60]: the value, up to the stale cell; [ebp-64]: its size
  lea edi, [ebp - 60]
  xor eax, eax
  mov ecx, 8
  rep stosd
  lea edi, [ebp - 60]       # the value: 0x40, 0x41, ...
  mov ecx, 32
  mov al, 0x40
2:
  stosb
  inc al
  loop 2b
  mov dword ptr [ebp - 64], 32
  LOCATE pcd_guid
  lea ecx, [ebp - 60]
  push ecx                  # Buffer
  lea ecx, [ebp - 64]
  push ecx                  # SizeOfBuffer
  push 26                   # TokenNumber
  call [eax + 0x4C]         # SetPtr
  add esp, 12
  lea edi, [ebp - 60]
  xor eax, eax
  mov ecx, 8
  rep stosd
  add esp, 60
  pop edi
  pop ebp
  ret
pcd_guid:
  PCD_PPI_GUID
