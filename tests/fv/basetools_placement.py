#!/usr/bin/python3
"""EDK II's own BaseTools as the judge of placement and TE images.

Rebasing: GenFv makes, at a flash base, one volume holding a filler file
and the module, and one holding the filler alone; `secpei fv insert` of the
module into the second, told that base, must give the first byte for byte
(the image rebased to where it lands, its relocations applied, the file
resealed, the volume's alignment raised). `inspect` then finds no
`xip-base`, and finds it on the same volume with the module's bytes left at
their old base. `fv replace` of the module by its unrebased file in GenFv's
volume gives GenFv's volume again. The same for the module as a TE image
made by GenFw.

TE: the TE image GenFw makes from the built image reads with the same
entry point, base, sections and relocations as the PE32, sound; damage
done to both in the same place gives the same findings."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BASE = 0xFFF80000
VOLUME = "0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6B00"
FILLER = "0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6B01"
MODULE = "A3FF317D-47C0-41B6-88CE-933EDE654F57"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Tools:
    def __init__(self, bin_dir, secpei, work):
        self.bin, self.secpei, self.work = bin_dir, secpei, work

    def edk2(self, tool, *args):
        run = subprocess.run([os.path.join(self.bin, tool), *args], capture_output=True, text=True)
        assert run.returncode == 0, f"{tool} {' '.join(args)}: {run.stdout}{run.stderr}"

    def path(self, name):
        return os.path.join(self.work, name)

    def genfv(self, name, ffs_files):
        inf = self.path(name + ".inf")
        with open(inf, "w") as f:
            f.write(f"[options]\nEFI_BASE_ADDRESS = {BASE:#x}\nEFI_BLOCK_SIZE = 0x1000\n"
                    "EFI_NUM_BLOCKS = 0x40\n[attributes]\nEFI_ERASE_POLARITY = 1\n"
                    "EFI_FVB2_ALIGNMENT_16 = TRUE\n[files]\n")
            for ffs in ffs_files:
                f.write(f"EFI_FILE_NAME = {ffs}\n")
        out = self.path(name + ".fv")
        self.edk2("GenFv", "-i", inf, "-o", out, "--FvNameGuid", VOLUME)
        return out

    def inspect(self, path, *options):
        run = subprocess.run([self.secpei, "inspect", path, "--json", *options],
                             capture_output=True, text=True)
        return run.returncode, json.loads(run.stdout)

    def fv(self, *args):
        return subprocess.run([self.secpei, "fv", *args], capture_output=True, text=True)


def genffs_state(ffs):
    """GenFv takes files as GenFfs writes them, the state bits uninverted,
    and inverts them for a volume of erase polarity 1."""
    data = bytearray(ffs)
    data[23] = 0x07
    return bytes(data)


def volume_state(ffs):
    """The file with its state as a volume of erase polarity 1 holds it (as
    `fv extract` writes it), the bits inverted."""
    data = bytearray(ffs)
    data[23] = 0xF8
    return bytes(data)


def checks_named(report, name):
    return [f for f in report["findings"] if f["check"] == name]


def placement_case(t, label, module_ffs):
    """module_ffs: the module's file as a build writes it; inserted here
    with its state as a volume holds it, and as GenFfs writes it below."""
    mine = t.path(label + ".ffs")
    write(mine, volume_state(module_ffs))
    theirs = t.path(label + "-genffs.ffs")
    write(theirs, genffs_state(module_ffs))
    both = t.genfv(label + "-both", [t.path("filler.ffs"), theirs])
    only = t.genfv(label + "-only", [t.path("filler.ffs")])

    ours = t.path(label + "-ours.fv")
    run = t.fv("insert", only, ours, mine, "--volume", VOLUME, "--base", hex(BASE))
    check(run.returncode == 0, f"{label}: fv insert --base exits 0 ({run.stderr.strip()})")
    check("rebased from 0xFFFB75C0" in run.stdout, f"{label}: fv insert says it rebased ({run.stdout.strip()})")
    check(run.returncode == 0 and read(ours) == read(both),
          f"{label}: the insertion is GenFv's own placement, byte for byte")

    # The file as GenFfs wrote it (its state bits uninverted) is taken too.
    as_genffs = t.path(label + "-ours-from-genffs.fv")
    run = t.fv("insert", only, as_genffs, theirs, "--volume", VOLUME, "--base", hex(BASE))
    check(run.returncode == 0 and read(as_genffs) == read(both),
          f"{label}: inserting the file as GenFfs writes it gives GenFv's placement too ({run.stderr.strip()})")

    code, report = t.inspect(ours, "--base", hex(BASE))
    check(code == 0 and not checks_named(report, "xip-base"),
          f"{label}: inspect finds no xip-base after insertion ({report['findings']})")
    # The same volume with the module's bytes as they were before rebasing.
    placed = read(ours)
    at = placed.find(module_ffs[:16])
    stale = t.path(label + "-stale.fv")
    write(stale, placed[:at] + module_ffs + placed[at + len(module_ffs):])
    code, report = t.inspect(stale, "--base", hex(BASE))
    check(code == 1 and len(checks_named(report, "xip-base")) == 1,
          f"{label}: inspect finds xip-base on the unrebased module ({report['findings']})")

    replaced = t.path(label + "-replaced.fv")
    run = t.fv("replace", both, replaced, mine, "--base", hex(BASE))
    check(run.returncode == 0 and read(replaced) == read(both),
          f"{label}: fv replace by the unrebased file gives GenFv's volume again ({run.stderr.strip()})")
    run = t.fv("insert", only, t.path("unknown.fv"), mine, "--volume", VOLUME)
    check(run.returncode == 0 and "no known address" in run.stdout,
          f"{label}: without a base, the insertion says the image keeps its base ({run.stdout.strip()})")


def module_ffs(t, image_section, image_path, depex_path, ui_path):
    """The module's file as GenSec and GenFfs write it from its parts, with
    the 128-byte data alignment the module's own FFS asks for."""
    sections = []
    for kind, path in (("EFI_SECTION_PEI_DEPEX", depex_path), (image_section, image_path)):
        out = t.path(os.path.basename(path) + ".sec")
        t.edk2("GenSec", "-s", kind, "-o", out, path)
        sections.append(out)
    ffs = t.path("module-parts.ffs")
    t.edk2("GenFfs", "-t", "EFI_FV_FILETYPE_PEIM", "-g", MODULE, "-o", ffs,
           "-i", sections[0], "-i", sections[1], "-n", "32")
    data = bytearray(read(ffs))
    data[23] = 0xF8  # as a build of ours writes it: for a volume of erase polarity 1
    return bytes(data)


def te_agrees(t, efi, te):
    """The TE image and the PE32 read alike, and take damage alike."""
    code_pe, pe = t.inspect(efi)
    code_te, te_report = t.inspect(te)
    check(code_te == 0 and te_report["ok"] and te_report["format"] == "TE",
          f"the TE image GenFw made is sound ({te_report['findings']})")
    for key in ("entry_point", "image_base", "subsystem", "machine", "relocations", "relocation_blocks"):
        check(pe[key] == te_report[key], f"TE and PE32 agree on {key}: {pe[key]} vs {te_report[key]}")
    strip = lambda sections: [{k: s[k] for k in ("name", "rva", "virtual_size", "file_offset", "raw_size",
                                                 "characteristics")} for s in sections]
    check(strip(pe["sections"]) == strip(te_report["sections"]), "TE and PE32 agree on the sections")

    pe_bytes, te_bytes = read(efi), read(te)
    stripped = struct.unpack_from("<H", te_bytes, 6)[0]
    pe_table = struct.unpack_from("<I", pe_bytes, 0x3C)[0] + 24 + struct.unpack_from(
        "<H", pe_bytes, struct.unpack_from("<I", pe_bytes, 0x3C)[0] + 20)[0]
    text_rva = struct.unpack_from("<I", pe_bytes, pe_table + 12)[0]
    # (what, change to a PE32 copy, change to a TE copy, the finding both must give)
    def section_flags(data, table, flags):
        data[table + 36:table + 40] = struct.pack("<I", flags)

    def relocation_word(data, offset):  # the first entry of the first block
        data[offset + 8:offset + 10] = struct.pack("<H", 0xA000 | 0x123)

    pe_reloc_dir = struct.unpack_from("<I", pe_bytes, pe_table - 16 * 8 + 5 * 8)[0]
    reloc_section = [i for i in range(3) if struct.unpack_from("<I", pe_bytes, pe_table + 40 * i + 12)[0]
                     <= pe_reloc_dir < struct.unpack_from("<I", pe_bytes, pe_table + 40 * i + 12)[0]
                     + struct.unpack_from("<I", pe_bytes, pe_table + 40 * i + 8)[0]][0]
    reloc_file = pe_reloc_dir - struct.unpack_from("<I", pe_bytes, pe_table + 40 * reloc_section + 12)[0] \
        + struct.unpack_from("<I", pe_bytes, pe_table + 40 * reloc_section + 20)[0]
    cases = [
        ("a writable .text", lambda d: section_flags(d, pe_table, 0xE0000020),
         lambda d: section_flags(d, 40, 0xE0000020), "writable-section"),
        ("an entry point outside the code", lambda d: d.__setitem__(slice(pe_table - 16 * 8 - 96 + 16, pe_table - 16 * 8 - 96 + 20), struct.pack("<I", 0x10)),
         lambda d: d.__setitem__(slice(8, 12), struct.pack("<I", 0x10)), "entry-point"),
        ("a relocation of type 10", lambda d: relocation_word(d, reloc_file),
         lambda d: relocation_word(d, reloc_file - stripped + 40), "relocation-type"),
    ]
    for what, damage_pe, damage_te, finding in cases:
        for name, original, damage in (("PE32", pe_bytes, damage_pe), ("TE", te_bytes, damage_te)):
            data = bytearray(original)
            damage(data)
            path = t.path(f"damaged-{name}")
            write(path, bytes(data))
            code, report = t.inspect(path)
            found = sorted({f["check"] for f in report["findings"]})
            check(code == 1 and found == [finding],
                  f"{what}: the {name} image gives exactly [{finding}] (got {found})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--build", required=True, help="folder with SecurityConfigPei.*")
    parser.add_argument("--basetools", required=True, help="folder with GenFv, GenFw, GenSec, GenFfs")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.basetools, "GenFv")):
        print(f"SKIP: no EDK II BaseTools at {args.basetools} (scripts/edk2-tree.sh builds them "
              "where the EDK II source is)")
        return 77
    work = tempfile.mkdtemp(prefix="fv_basetools_")
    try:
        t = Tools(args.basetools, args.secpei, work)
        efi = os.path.join(args.build, "SecurityConfigPei.efi")
        depex = os.path.join(args.build, "SecurityConfigPei.depex")
        write(t.path("raw.bin"), bytes(range(256)) * 4)
        t.edk2("GenSec", "-s", "EFI_SECTION_RAW", "-o", t.path("raw.sec"), t.path("raw.bin"))
        t.edk2("GenFfs", "-t", "EFI_FV_FILETYPE_FREEFORM", "-g", FILLER, "-o", t.path("filler.ffs"),
               "-i", t.path("raw.sec"))

        placement_case(t, "built", read(os.path.join(args.build, "SecurityConfigPei.ffs")))
        te = t.path("SecurityConfigPei.te")
        t.edk2("GenFw", "-t", "-o", te, efi)
        placement_case(t, "TE", module_ffs(t, "EFI_SECTION_TE", te, depex, None))
        te_agrees(t, efi, te)
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("GenFv's placement and GenFw's TE image agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
