#!/usr/bin/python3
"""The image's debug directory, read by pefile (an outside reader) as EDK
II's PE/COFF loader reads it: one CodeView entry, no time stamp, whose NB10
record names the debug companion's ELF copy by its bare name, at an RVA and
file offset that agree; the file it names lies beside the image; the PE
checksum holds after the directory was filled in. Where EDK II's BaseTools
are built, GenFw's TE image of it still names the file where the loader
looks in a TE image."""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import pefile


def pdb_pointer_in_flash(data):
    """The name EDK II's PeCoffLoaderGetPdbPointer finds for the image as it
    lies in flash (executing in place: RVA and offset alike), followed step
    by step: the debug directory from the optional header, each entry's
    type, a CodeView record by its signature, the name after its header."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    count = struct.unpack_from("<I", data, optional + 92)[0]
    if count <= 6:
        return None
    directory_rva, directory_size = struct.unpack_from("<II", data, optional + 96 + 8 * 6)
    headers = {b"NB10": 16, b"RSDS": 24, b"MTOC": 20}
    for at in range(directory_rva, directory_rva + directory_size, 28):
        kind, size, rva = struct.unpack_from("<III", data, at + 12)
        if kind == 2 and size > 0 and data[rva:rva + 4] in headers:
            name = data[rva + headers[data[rva:rva + 4]]:]
            return name[:name.index(b"\0")].decode()
    return None


def te_pdb_name(genfw, image, scratch):
    """The name in the TE image GenFw makes of the image, found as the
    loader finds it in a TE image (the debug entry's RVA, moved by what the
    TE header stripped)."""
    te = os.path.join(scratch, "image.te")
    subprocess.run([genfw, "-t", "-o", te, image], check=True, capture_output=True)
    with open(te, "rb") as f:
        data = f.read()
    stripped = struct.unpack_from("<H", data, 6)[0]
    directory_rva, directory_size = struct.unpack_from("<II", data, 32)
    adjust = 40 - stripped  # the TE header's size minus what it replaced
    for at in range(directory_rva + adjust, directory_rva + adjust + directory_size, 28):
        kind, size, rva = struct.unpack_from("<III", data, at + 12)
        if kind == 2 and size > 0 and data[rva + adjust:rva + adjust + 4] == b"NB10":
            name = data[rva + adjust + 16:rva + adjust + size]
            return name[:name.index(b"\0")].decode()
    return None


def refusals(tool, image, debug_name, scratch):
    """scp_debug_directory refuses, and leaves the file alone, where the
    record or the entry before it is not what the link lays down."""
    failures = []
    with open(image, "rb") as f:
        data = f.read()
    record = data.index(b"NB10\0\0\0\0\0\0\0\0\0\0\0\0" + debug_name.encode() + b"\0")
    cases = [("another name", lambda d: d.__setitem__(slice(record + 16, record + 17), b"X")),
             ("entry of another type", lambda d: struct.pack_into("<I", d, record - 28 + 12, 1)),
             ("entry pointing elsewhere", lambda d: struct.pack_into("<I", d, record - 28 + 20, 0x200))]
    for label, damage in cases:
        copy = bytearray(data)
        damage(copy)
        path = os.path.join(scratch, "damaged.efi")
        with open(path, "wb") as f:
            f.write(copy)
        r = subprocess.run([tool, path, debug_name], capture_output=True, text=True)
        with open(path, "rb") as f:
            untouched = f.read() == copy
        if r.returncode != 1 or not r.stderr.strip() or not untouched:
            failures.append(f"scp_debug_directory on {label}: exit {r.returncode}, "
                            f"file {'untouched' if untouched else 'changed'}, {r.stderr!r}")
    # On the finished image it changes nothing: the same entry, the same sum.
    path = os.path.join(scratch, "again.efi")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run([tool, path, debug_name], capture_output=True, text=True)
    with open(path, "rb") as f:
        if r.returncode != 0 or f.read() != data:
            failures.append(f"scp_debug_directory again on the image: exit {r.returncode}, "
                            "or other bytes")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--debug-name", required=True)
    parser.add_argument("--tool", required=True, help="scp_debug_directory")
    parser.add_argument("--genfw", default="", help="EDK II's GenFw, where built")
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
    found = pdb_pointer_in_flash(bytes(pe.__data__))
    if found != args.debug_name:
        failures.append(f"EDK II's way to the name finds {found!r}")
    with tempfile.TemporaryDirectory(prefix="secpei-debug-directory-") as scratch:
        failures += refusals(args.tool, args.image, args.debug_name, scratch)
        if args.genfw and os.path.isfile(args.genfw):
            te_name = te_pdb_name(args.genfw, args.image, scratch)
            if te_name != args.debug_name:
                failures.append(f"GenFw's TE image of it names {te_name!r}")
    beside = os.path.join(os.path.dirname(args.image), args.debug_name)
    if not os.path.isfile(beside):
        failures.append(f"no {args.debug_name} beside the image")
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
