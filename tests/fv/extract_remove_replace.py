#!/usr/bin/python3
"""`secpei fv extract`, `remove` and `replace` judged by UEFIExtract, an
outside parser.

Extract: on Debian's OVMF image (files of the top volume, of the
LZMA-nested PEI and DXE volumes, of the volume with the reset vector) and on
a volume built here with the module's FFS, the extracted file is what
UEFIExtract extracts, byte for byte, and a section's data is the body
UEFIExtract gives; the module's file comes out of OVMF after `fv insert` as
the built FFS.

Remove and replace: UEFIExtract reads every result with every checksum
valid; a removed file is gone and every other file is where it was with the
same bytes (UEFIExtract's offsets and CRC32s, and byte for byte outside the
removed file's place in an uncompressed volume); a replacement is the new
file byte for byte, in the old one's place when it fits, else in the free
space."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import firmware_bytes as fb

PCD_PEIM = "9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50"
SEC_MAIN = "DF1CCEF6-F301-4A63-9661-FC6030DCC880"
DXE_CORE = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"
VOLUME_TOP_FILE = "1BA0062E-C779-4582-8566-336AE8F78F09"
PEI_VOLUME = "6938079B-B503-4E3D-9D24-B28337A25806"
FIRST = "0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6C01"
LAST = "0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6C02"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def secpei(args, *rest):
    return subprocess.run([args.secpei, "fv", *rest], capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def their_extract(path, guid, mode, section_type, work):
    """UEFIExtract's extraction of a file ("file", type FF) or of a
    section's body; None when it finds nothing."""
    out = os.path.join(work, "theirs")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([fb.UEFIEXTRACT, path, guid, "-o", out, "-m", mode, "-t", section_type],
                   capture_output=True)
    if not os.path.isdir(out):
        return None
    names = sorted(os.listdir(out))
    return read(os.path.join(out, names[0])) if names else None


def our_extract(args, path, guid, work, *options):
    out = os.path.join(work, "ours")
    if os.path.exists(out):
        os.unlink(out)
    run = secpei(args, "extract", path, guid, out, *options)
    check(run.returncode == 0, f"fv extract {guid} {' '.join(options)} exits 0 ({run.stderr.strip()})")
    return read(out) if run.returncode == 0 else None


def check_extracts(args, path, cases, work, label):
    for guid, section in cases:
        if section is None:
            theirs = their_extract(path, guid, "file", "FF", work)
            ours = our_extract(args, path, guid, work)
        else:
            theirs = their_extract(path, guid, "body", f"{section:02X}", work)
            ours = our_extract(args, path, guid, work, "--section", f"0x{section:x}")
        what = "file" if section is None else f"section 0x{section:02X}"
        check(theirs is not None and ours == theirs,
              f"{label}: {guid} {what}: ours ({len(ours or b'')} bytes) is UEFIExtract's "
              f"({len(theirs or b'')} bytes)")


def check_refusals(args, path, work):
    """A refusal is exit 2 with the reason, and OUT is not written."""
    out = os.path.join(work, "refused")
    for options, reason in [
        (["00000000-0000-0000-0000-000000000001"], "no file named"),
        ([PCD_PEIM, "--section", "TE"], "holds no TE section"),
        ([PCD_PEIM, "--section", "NOPE"], "is not a section type"),
        ([PCD_PEIM, "--volume", "00000000-0000-0000-0000-000000000002"], "no volume named"),
        (["not-a-guid"], "is not a GUID"),
    ]:
        run = secpei(args, "extract", path, options[0], out, *options[1:])
        check(run.returncode == 2 and reason in run.stderr and not os.path.exists(out),
              f"fv extract {' '.join(options)}: exit 2 naming '{reason}' "
              f"(exit {run.returncode}, {run.stderr.strip()})")


def file_rows(path):
    """UEFIExtract's file rows, pad files left out, with the names of the
    files each lies inside (whose bytes change when anything inside does)."""
    subprocess.run([fb.UEFIEXTRACT, path, "report"], check=True, capture_output=True)
    rows, chain = [], []
    with open(path + ".report.txt") as report:
        for line in list(report)[1:]:
            cells = [c.strip() for c in line.split("|")]
            depth = len(cells[5]) - len(cells[5].lstrip("-"))
            name = cells[5].lstrip("-").strip()
            chain = [c for c in chain if c[0] < depth]
            if cells[0] == "File":
                if cells[1] != "Pad":
                    rows.append({"name": name, "base": cells[2], "size": cells[3], "crc": cells[4],
                                 "inside": [c[1] for c in chain]})
                chain.append((depth, name))
    os.unlink(path + ".report.txt")
    return rows


def unmoved(before, after, gone, label):
    """Every file but `gone` and those holding it: same place, same bytes."""
    holders = set(next(r for r in before if r["name"] == gone)["inside"]) if gone else set()
    keep = lambda rows: [(r["name"], r["base"], r["size"], r["crc"]) for r in rows
                         if r["name"] != gone and r["name"] not in holders]
    mine, theirs = keep(after), keep(before)
    check(mine == theirs, f"{label}: every other file is where it was with the same bytes "
          f"(first difference {next(((a, b) for a, b in zip(theirs, mine) if a != b), (len(theirs), len(mine)))})")


def checksums_valid(path, work, label):
    lines = fb.uefiextract_checksum_lines(path, work, "dumped.fd")
    bad = sum("invalid" in line for line in lines)
    check(len(lines) > 0 and bad == 0, f"{label}: UEFIExtract finds {len(lines)} checksums, {bad} invalid")


def edit(args, *command):
    run = secpei(args, *command)
    check(run.returncode == 0, f"fv {' '.join(command[:1])} exits 0 ({run.stderr.strip()})")
    return run


def remove_and_replace(args, image, module, ffs, work, label, names):
    """Remove `names` one at a time, then replace the module with a larger
    copy (a longer VERSION string) and with one that fits its place."""
    before = file_rows(image)
    for guid in names:
        out = os.path.join(work, "removed.fd")
        edit(args, "remove", image, out, guid)
        after = file_rows(out)
        check(all(r["name"] != guid for r in after), f"{label}: {guid} is gone after fv remove")
        unmoved(before, after, guid, f"{label}, {guid} removed")
        checksums_valid(out, work, f"{label}, {guid} removed")
    grown = bytearray(ffs) + b"\0" * (-len(ffs) % 4)
    grown += fb.section(0x19, b"\xA5" * 0x200)  # a RAW section at the end: 0x204 bytes more
    size = len(grown)
    grown[20:23] = size.to_bytes(3, "little")
    fb.reseal_file(grown)
    for what, replacement in (("a copy of the module", ffs), ("a larger module", bytes(grown))):
        path = os.path.join(work, "replacement.ffs")
        with open(path, "wb") as f:
            f.write(replacement)
        out = os.path.join(work, "replaced.fd")
        edit(args, "replace", image, out, path)
        check(our_extract(args, out, module, work) == replacement,
              f"{label}, replaced by {what}: the file reads back as given")
        check(their_extract(out, module, "file", "FF", work) == replacement,
              f"{label}, replaced by {what}: UEFIExtract extracts it as given")
        unmoved(before, file_rows(out), module, f"{label}, replaced by {what}")
        checksums_valid(out, work, f"{label}, replaced by {what}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--build", required=True, help="folder with SecurityConfigPei.*")
    parser.add_argument("--ovmf", default="")
    args = parser.parse_args()
    # The built file as a volume holds it: what extract writes and what a
    # volume made here carries.
    ffs = fb.placed(read(os.path.join(args.build, "SecurityConfigPei.ffs")))
    efi = read(os.path.join(args.build, "SecurityConfigPei.efi"))
    module = str(fb.uuid.UUID(bytes_le=ffs[:16])).upper()
    work = tempfile.mkdtemp(prefix="fv_extract_")
    try:
        built = os.path.join(work, "built.fd")
        pad = fb.ffs(fb.ALL_ONES.bytes, 0xF0, b"\xff" * 8)
        with open(built, "wb") as f:
            f.write(fb.volume(0x10000, [pad, ffs]))
        check(our_extract(args, built, module, work) == ffs, "built volume: the module's file is the built FFS")
        check(our_extract(args, built, module, work, "--section", "PE32") == efi,
              "built volume: its PE32 data is the built image")
        check_extracts(args, built, [(module, None), (module, 0x10), (module, 0x1B), (module, 0x15)],
                       work, "built volume")

        # The module between two files in an uncompressed volume: removing
        # it changes only the bytes of its own place, now a pad file.
        first = fb.ffs(fb.guid(FIRST), 0x01, b"\x11" * 40)
        last = fb.ffs(fb.guid(LAST), 0x01, b"\x22" * 40)
        between = os.path.join(work, "between.fd")
        with open(between, "wb") as f:
            # 0x48 + 0x40 + 0x60: the module's data at 0x100, as it asks
            f.write(fb.volume(0x10000, [first, fb.ffs(fb.ALL_ONES.bytes, 0xF0, b"\xff" * 0x48),
                                        ffs, last]))
        out = os.path.join(work, "between-removed.fd")
        edit(args, "remove", between, out, module)
        old, new = read(between), read(out)
        at = old.find(ffs)
        place = (len(ffs) + 7) // 8 * 8
        check(old[:at] == new[:at] and old[at + place:] == new[at + place:],
              "built volume: only the removed file's place changed")
        check(new[at + 18] == 0xF0 and int.from_bytes(new[at + 20:at + 23], "little") == place,
              "built volume: a pad file of the removed file's size took its place")
        remove_and_replace(args, between, module, ffs, work, "built volume", [module, LAST])

        if not args.ovmf:
            print("Debian's ovmf-ia32 is not installed: the OVMF cases are skipped")
        else:
            check_extracts(args, args.ovmf,
                           [(PCD_PEIM, None), (PCD_PEIM, 0x10), (PCD_PEIM, 0x1B), (SEC_MAIN, None),
                            (SEC_MAIN, 0x10), (VOLUME_TOP_FILE, None), (DXE_CORE, None)],
                           work, "OVMF")
            check_refusals(args, args.ovmf, work)
            inserted = os.path.join(work, "inserted.fd")
            run = secpei(args, "insert", args.ovmf, inserted, os.path.join(args.build, "SecurityConfigPei.ffs"))
            check(run.returncode == 0, f"fv insert exits 0 ({run.stderr.strip()})")
            check(our_extract(args, inserted, module, work, "--volume", PEI_VOLUME) == ffs,
                  "OVMF after insertion: the module's file is the built FFS")
            check_extracts(args, inserted, [(module, None), (module, 0x10)], work, "OVMF after insertion")
            remove_and_replace(args, inserted, module, ffs, work, "OVMF after insertion",
                               [module, PCD_PEIM])
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("UEFIExtract agrees with every extraction, removal and replacement")
    return 0


if __name__ == "__main__":
    sys.exit(main())
