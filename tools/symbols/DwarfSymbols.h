// Symbols, inlined functions and line tables of an ELF file with DWARF (the
// debug companion's ELF copy), read with elfutils' libdw.
#pragma once

#include <memory>
#include <string>

#include "Symbolizer.h"

namespace symbols {

// Nothing, with `error` set, when the file cannot be read or holds no code.
// Source paths under `source_root` are given relative to it.
std::unique_ptr<Symbolizer> OpenDwarfSymbols(const std::string &elf_path,
                                             const std::string &source_root, std::string &error);

} // namespace symbols
