# Asks LocatePpi to store the interface pointer in flash.
.include "StandIn.inc"
  push ebx
  mov ebx, [esp + 12]       # PeiServices
  push 0xFF89D000           # Ppi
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
  pop ebx
  xor eax, eax
  ret
pcd_guid:
  PCD_PPI_GUID
