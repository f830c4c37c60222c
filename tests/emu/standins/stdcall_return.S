# Returns as a callee that pops its arguments, which the UEFI IA-32
# convention leaves to the caller.
.include "StandIn.inc"
  xor eax, eax
  ret 8
