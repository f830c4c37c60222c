# Never returns.
.include "StandIn.inc"
1:
  jmp 1b
