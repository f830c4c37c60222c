#!/usr/bin/python3
"""The built image as three parsers we did not write read it: GNU objdump,
llvm-readobj and Python's pefile. Each must agree with `secpei inspect --json`
on the entry point, image base, subsystem, size of image, section table and
number of HIGHLOW relocations, and our inspection must find nothing. The
link map must place SecurityConfigPeiEntry at the entry point."""

import argparse
import json
import re
import subprocess
import sys

import pefile


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


def ours(secpei, image):
    code, out, err = run(secpei, "inspect", "--json", image)
    report = json.loads(out)
    assert code == 0 and report["ok"], f"secpei inspect: exit {code}, {report['findings']} {err}"
    return {
        "entry_point": report["entry_point"],
        "image_base": report["image_base"],
        "subsystem": report["subsystem"],
        "size_of_image": report["size_of_image"],
        "sections": [
            {k: s[k] for k in ("name", "rva", "virtual_size", "file_offset", "raw_size")}
            for s in report["sections"]
        ],
        "relocations": report["relocations"],
    }


def header_field(text, name):
    match = re.search(rf"^{name}\s+([0-9a-fA-F]+)\b", text, re.MULTILINE)
    assert match, f"objdump printed no {name}"
    return int(match.group(1), 16)


def objdump(image):
    code, out, err = run("objdump", "-p", "-h", image)
    assert code == 0, err
    assert "file format pei-i386" in out, "objdump did not read the image as pei-i386"
    base = header_field(out, "ImageBase")
    sections = []
    # idx name size vma lma file-offset align; objdump's size is the virtual size.
    for m in re.finditer(
        r"^\s*\d+\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+[0-9a-f]{8}\s+([0-9a-f]{8})\s+2\*\*",
        out,
        re.MULTILINE,
    ):
        sections.append(
            {
                "name": m.group(1),
                "rva": int(m.group(3), 16) - base,
                "virtual_size": int(m.group(2), 16),
                "file_offset": int(m.group(4), 16),
            }
        )
    return {
        "entry_point": header_field(out, "AddressOfEntryPoint"),
        "image_base": base,
        "subsystem": header_field(out, "Subsystem"),
        "size_of_image": header_field(out, "SizeOfImage"),
        "sections": sections,
        "relocations": len(re.findall(r"^\s+reloc\s+\d+\s+offset.*\bHIGHLOW$", out, re.MULTILINE)),
    }


def readobj_number(text):
    return int(text, 0)


def llvm_readobj(image):
    code, out, err = run("llvm-readobj", "--file-headers", "--sections", "--coff-basereloc", image)
    assert code == 0, err

    def field(name, within=out):
        match = re.search(rf"^\s*{name}: (\S+)", within, re.MULTILINE)
        assert match, f"llvm-readobj printed no {name}"
        return match.group(1)

    subsystem = re.search(r"^\s*Subsystem: .*\((0x[0-9A-F]+)\)", out, re.MULTILINE)
    sections = []
    for block in re.findall(r"^\s*Section \{\n(.*?)^\s*\}", out, re.MULTILINE | re.DOTALL):
        sections.append(
            {
                "name": field("Name", block),
                "rva": readobj_number(field("VirtualAddress", block)),
                "virtual_size": readobj_number(field("VirtualSize", block)),
                "file_offset": readobj_number(field("PointerToRawData", block)),
                "raw_size": readobj_number(field("RawDataSize", block)),
            }
        )
    return {
        "entry_point": readobj_number(field("AddressOfEntryPoint")),
        "image_base": readobj_number(field("ImageBase")),
        "subsystem": int(subsystem.group(1), 16),
        "size_of_image": readobj_number(field("SizeOfImage")),
        "sections": sections,
        "relocations": len(re.findall(r"^\s*Type: HIGHLOW$", out, re.MULTILINE)),
    }


def python_pefile(image):
    pe = pefile.PE(image)
    assert not pe.get_warnings(), f"pefile warns: {pe.get_warnings()}"
    highlow = pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]
    return {
        "entry_point": pe.OPTIONAL_HEADER.AddressOfEntryPoint,
        "image_base": pe.OPTIONAL_HEADER.ImageBase,
        "subsystem": pe.OPTIONAL_HEADER.Subsystem,
        "size_of_image": pe.OPTIONAL_HEADER.SizeOfImage,
        "sections": [
            {
                "name": s.Name.rstrip(b"\0").decode("ascii"),
                "rva": s.VirtualAddress,
                "virtual_size": s.Misc_VirtualSize,
                "file_offset": s.PointerToRawData,
                "raw_size": s.SizeOfRawData,
            }
            for s in pe.sections
        ],
        "relocations": sum(
            1
            for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
            for entry in block.entries
            if entry.type == highlow
        ),
    }


def disagreements(name, theirs, mine):
    """What `theirs` says differently from `mine`, on the keys it reports."""
    found = []
    for key, value in theirs.items():
        if key == "sections":
            if len(value) != len(mine["sections"]):
                found.append(f"{name}: {len(value)} sections, we see {len(mine['sections'])}")
                continue
            for their_section, my_section in zip(value, mine["sections"]):
                for field, v in their_section.items():
                    if my_section[field] != v:
                        found.append(
                            f"{name}: section {their_section.get('name')} {field} "
                            f"{v:#x} vs ours {my_section[field]:#x}"
                            if isinstance(v, int)
                            else f"{name}: section name {v!r} vs ours {my_section[field]!r}"
                        )
        elif mine[key] != value:
            found.append(f"{name}: {key} {value} vs ours {mine[key]}")
    return found


def entry_symbol_rva(map_path, image_base):
    with open(map_path) as f:
        match = re.search(r"^\s+0x([0-9a-f]+)\s+SecurityConfigPeiEntry$", f.read(), re.MULTILINE)
    assert match, "the link map does not list SecurityConfigPeiEntry"
    return int(match.group(1), 16) - image_base


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    args = parser.parse_args()

    mine = ours(args.secpei, args.image)
    assert mine["relocations"] > 0 and len(mine["sections"]) > 0, mine
    problems = []
    entry = entry_symbol_rva(args.map, mine["image_base"])
    if entry != mine["entry_point"]:
        problems.append(f"map: SecurityConfigPeiEntry at RVA {entry:#x}, entry point {mine['entry_point']:#x}")
    for name, reader in (("objdump", objdump), ("llvm-readobj", llvm_readobj), ("pefile", python_pefile)):
        theirs = reader(args.image)
        assert theirs["sections"], f"{name} listed no sections"
        problems += disagreements(name, theirs, mine)
    for p in problems:
        print(p)
    if not problems:
        print(f"objdump, llvm-readobj and pefile agree with secpei inspect: {mine}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
