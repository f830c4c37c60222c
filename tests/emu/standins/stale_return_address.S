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
  CLEAR_DIGEST [ebp - 60]
  FILL_DIGEST [ebp - 60]
  mov dword ptr [ebp - 64], 32
  LOCATE pcd_guid
  SETPTR 26, [ebp - 60], [ebp - 64]
  CLEAR_DIGEST [ebp - 60]
  add esp, 60
  pop edi
  pop ebp
  ret
pcd_guid:
  PCD_PPI_GUID
