/*
  Layout of the harness PEIM. Unlike the module it runs from RAM (the core
  loads it into memory), so it may keep writable data; zero-initialised
  data is given file space so that no loader has to clear it.
*/
OUTPUT_FORMAT(pei-i386)

SECTIONS {
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);

  .text __image_base__ + . : {
    *(.text) *(.text.*)
  }

  .rdata BLOCK(__section_alignment__) : {
    *(.rodata) *(.rodata.*) *(.rdata) *(.rdata$*)
  }

  .data BLOCK(__section_alignment__) : {
    *(.data) *(.data.*) *(.bss) *(.bss.*) *(COMMON)
  }

  .reloc BLOCK(__section_alignment__) : {
    *(.reloc)
  }

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.group) *(.debug*) *(.drectve)
  }
}
