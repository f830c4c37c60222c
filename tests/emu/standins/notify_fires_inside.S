# Registers a callback on the PCD service, which is installed already, so
# the callback runs inside NotifyPpi: it writes token 5 FALSE through the
# interface it is handed, and the stand-in writes token 5 TRUE once
# NotifyPpi has returned.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  call 9f
9:
  pop ecx
  sub esp, 12               # the notify descriptor: absolute pointers, built here
  mov dword ptr [esp], 0x80000020
  lea eax, [ecx + pcd_guid - 9b]
  mov [esp + 4], eax
  lea eax, [ecx + callback - 9b]
  mov [esp + 8], eax
  mov eax, esp
  push eax                  # NotifyList
  push ebx                  # PeiServices
  mov eax, [ebx]
  call [eax + 0x24]         # NotifyPpi
  add esp, 8 + 12
  LOCATE pcd_guid
  push 1                    # TRUE
  push 5                    # TokenNumber
  call [eax + 0x50]         # SetBool
  add esp, 8
  pop ebx
  xor eax, eax
  ret

callback:                   # (PeiServices, NotifyDescriptor, Ppi)
  mov eax, [esp + 12]       # the PCD interface
  push 0                    # FALSE
  push 5                    # TokenNumber
  call [eax + 0x50]         # SetBool
  add esp, 8
  xor eax, eax
  ret

pcd_guid:
  PCD_PPI_GUID
