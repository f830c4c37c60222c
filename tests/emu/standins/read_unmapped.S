# Loads from an address where nothing is mapped.
.include "StandIn.inc"
  mov eax, [0x80000000]
  xor eax, eax
  ret
