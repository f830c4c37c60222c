# Writes past its own arguments, above the top of the stack: the pool lies
# right above it, so the store must be told as one to pool memory nobody
# handed out.
.include "StandIn.inc"
  mov dword ptr [esp + 20], 0
  xor eax, eax
  ret
