# Stores into the flag word: flash is never writable.
.include "StandIn.inc"
  mov byte ptr [0xFF89D008], 0
  xor eax, eax
  ret
