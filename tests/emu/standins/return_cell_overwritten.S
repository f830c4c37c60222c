# Asks LocatePpi to write the interface it finds over the cell that holds
# its own return address. The service still returns where it was called
# from, and the stand-in goes on to write token 5 TRUE.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  lea eax, [esp - 24]       # where CALL will put the return address
  push eax                  # Ppi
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
  mov eax, [esp - 24]       # the interface, where the return address was
  push 1                    # TRUE
  push 5                    # TokenNumber
  call [eax + 0x50]         # SetBool
  add esp, 8
  pop ebx
  xor eax, eax
  ret

pcd_guid:
  PCD_PPI_GUID
