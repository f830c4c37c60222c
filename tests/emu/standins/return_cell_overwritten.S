# Asks LocatePpi to write the interface it finds over the cell that holds
# its own return address. The service still returns where it was called
# from, and the stand-in goes on to write token 5 TRUE.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  lea eax, [esp - 24]       # where CALL will put the return address
  push eax                  # Ppi
  LOCATE_PPI pcd_guid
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
