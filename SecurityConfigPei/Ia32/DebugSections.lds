/*
  DWARF sections of the debug companion, placed after every loaded section
  so the code and data keep the addresses of the shipped image. NOLOAD: a
  loader maps nothing of them. Only the companion's link includes this; the
  shipped image discards them.
*/
.debug_aranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_aranges) }
.debug_info BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_info) }
.debug_abbrev BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_abbrev) }
.debug_line BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line) }
.debug_frame BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_frame) }
.debug_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str) }
.debug_line_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line_str) }
.debug_loclists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loclists) }
.debug_rnglists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_rnglists) }
.debug_loc BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loc) }
.debug_ranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_ranges) }
