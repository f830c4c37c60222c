#!/usr/bin/python3
"""The debug companion beside the shipped image, read by pefile and gdb.

Every loaded section of the companion must have the shipped image's name,
address, size and bytes, and the same entry point; the companion carries
DWARF and a symbol table, the shipped image neither. gdb, reading the ELF
copy, must place the entry point on a line of the entry source."""

import argparse
import re
import subprocess
import sys

import pefile


def loaded_sections(pe):
    return {
        s.Name.rstrip(b"\0").decode(): (s.VirtualAddress, s.Misc_VirtualSize, s.get_data()[: s.Misc_VirtualSize])
        for s in pe.sections
        # DWARF sections have long names, kept in the string table as "/N".
        if not s.Name.startswith((b"/", b".debug"))
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--debug", required=True)
    parser.add_argument("--debug-elf", required=True)
    args = parser.parse_args()

    shipped = pefile.PE(args.image)
    companion = pefile.PE(args.debug)
    failures = []

    ours, theirs = loaded_sections(shipped), loaded_sections(companion)
    if sorted(ours) != [".rdata", ".reloc", ".text"]:
        failures.append(f"shipped image sections {sorted(ours)}")
    for name, (rva, size, data) in ours.items():
        if name not in theirs:
            failures.append(f"companion has no {name}")
        elif theirs[name][:2] != (rva, size):
            failures.append(f"{name}: companion at {theirs[name][:2]}, image at {(rva, size)}")
        elif theirs[name][2] != data:
            failures.append(f"{name}: companion bytes differ from the image's")
    if companion.OPTIONAL_HEADER.AddressOfEntryPoint != shipped.OPTIONAL_HEADER.AddressOfEntryPoint:
        failures.append("entry points differ")
    if companion.OPTIONAL_HEADER.ImageBase != shipped.OPTIONAL_HEADER.ImageBase:
        failures.append("image bases differ")

    if shipped.FILE_HEADER.PointerToSymbolTable or shipped.FILE_HEADER.NumberOfSymbols:
        failures.append("the shipped image carries a symbol table")
    if len(shipped.sections) != 3:
        failures.append(f"the shipped image has {len(shipped.sections)} sections")
    if not companion.FILE_HEADER.NumberOfSymbols:
        failures.append("the companion has no symbol table")
    headers = subprocess.run(["objdump", "-h", args.debug], capture_output=True, text=True).stdout
    for section in (".debug_info", ".debug_line", ".debug_abbrev"):
        if section not in headers:
            failures.append(f"the companion has no {section}")

    entry = shipped.OPTIONAL_HEADER.ImageBase + shipped.OPTIONAL_HEADER.AddressOfEntryPoint
    gdb = subprocess.run(
        ["gdb-multiarch", "-nx", "-batch", "-ex", f"info line *{entry:#x}", args.debug_elf],
        capture_output=True, text=True, timeout=60,
    )
    if not re.search(r'Line \d+ of ".*SecurityConfigPei/SecurityConfigPeiEntry\.cpp"', gdb.stdout):
        failures.append(f"gdb placed the entry point nowhere: {gdb.stdout.strip()} {gdb.stderr.strip()}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
