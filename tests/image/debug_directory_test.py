#!/usr/bin/python3
"""The image's debug directory, read by pefile (an outside reader) as EDK
II's PE/COFF loader reads it: one CodeView entry, no time stamp, whose NB10
record names the debug companion's ELF copy by its bare name, at an RVA and
file offset that agree; the file it names lies beside the image; the PE
checksum holds after the directory was filled in."""

import argparse
import os
import sys

import pefile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--debug-name", required=True)
    args = parser.parse_args()
    pe = pefile.PE(args.image)
    failures = []
    entries = getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
    if len(entries) != 1:
        failures.append(f"{len(entries)} debug directory entries")
    else:
        entry = entries[0]
        d = entry.struct
        if d.Type != pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"] or d.TimeDateStamp != 0:
            failures.append(f"entry type {d.Type}, time stamp {d.TimeDateStamp:#x}")
        if pe.get_offset_from_rva(d.AddressOfRawData) != d.PointerToRawData:
            failures.append(f"RVA {d.AddressOfRawData:#x} is not at file offset {d.PointerToRawData:#x}")
        record = pe.__data__[d.PointerToRawData:d.PointerToRawData + d.SizeOfData]
        # NB10: the signature and three 32-bit fields, then the name and its NUL,
        # which is where EDK II's loader takes the name from.
        if record[:4] != b"NB10" or record[16:] != args.debug_name.encode() + b"\0":
            failures.append(f"CodeView record {record!r}")
        if getattr(entry.entry, "PdbFileName", b"").rstrip(b"\0") != args.debug_name.encode():
            failures.append(f"pefile reads the name {getattr(entry.entry, 'PdbFileName', None)!r}")
        section = pe.get_section_by_rva(d.AddressOfRawData)
        if section is None or section.Name.rstrip(b"\0") != b".rdata":
            failures.append("the record does not lie in .rdata")
    if pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        failures.append(f"checksum {pe.OPTIONAL_HEADER.CheckSum:#x}, should be {pe.generate_checksum():#x}")
    beside = os.path.join(os.path.dirname(args.image), args.debug_name)
    if not os.path.isfile(beside):
        failures.append(f"no {args.debug_name} beside the image")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
