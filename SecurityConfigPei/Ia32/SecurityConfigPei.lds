/*
  Layout of the IA-32 PE32 image. The flash copy is the running image, so
  section and file alignment are equal and every section sits at the file
  offset equal to its RVA. Flash is not writable: data or bss would read as
  erased flash, so any such input fails the link instead of becoming a
  section. Sections this script does not name fail the link as well
  (--orphan-handling=error), so nothing reaches the image unplaced.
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
    /* Writable inputs are gathered here only to be measured: the compiler
       emits them empty, and anything in them fails the assertion below. */
    __writable_inputs_start = .;
    *(.data) *(.data.*) *(.bss) *(.bss.*) *(COMMON)
    __writable_inputs_end = .;
  }

  .reloc BLOCK(__section_alignment__) : {
    *(.reloc)
  }

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.group) *(.debug*) *(.drectve)
  }
}

ASSERT(__writable_inputs_end == __writable_inputs_start,
       "writable data or bss in the image: flash is read-only, it would read as erased")
