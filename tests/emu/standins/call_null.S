# Calls through a NULL function pointer.
.include "StandIn.inc"
  xor eax, eax
  call eax
  ret
