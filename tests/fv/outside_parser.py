#!/usr/bin/python3
"""UEFIExtract, an outside parser, against `secpei inspect --json`: the same
volumes, files (GUID, type, size, UI name), sections and free space, for the
built FFS file (in a volume made here), for Debian's OVMF image, and for that
image after `secpei fv insert` (with and without the speed edits). After an
insertion UEFIExtract finds every checksum valid, the inserted file is the
built FFS byte for byte, and the recompressed stream decodes with Python's
lzma to the size its header states."""

import argparse
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import firmware_bytes as fb

FILE_TYPES = {"RAW": "Raw", "FREEFORM": "Freeform", "SECURITY_CORE": "SEC core",
              "PEI_CORE": "PEI core", "DXE_CORE": "DXE core", "PEIM": "PEI module",
              "DRIVER": "DXE driver", "APPLICATION": "Application", "MM": "SMM module",
              "FIRMWARE_VOLUME_IMAGE": "Volume image", "MM_CORE": "SMM core"}
SECTION_TYPES = {"PEI_DEPEX": "PEI dependency", "DXE_DEPEX": "DXE dependency",
                 "MM_DEPEX": "MM dependency", "RAW": "Raw", "PE32": "PE32 image",
                 "USER_INTERFACE": "UI", "VERSION": "Version", "GUID_DEFINED": "GUID defined",
                 "FIRMWARE_VOLUME_IMAGE": "Volume image", "FREEFORM_SUBTYPE_GUID": "Freeform subtype GUID"}
VARIABLE_PPI = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PCD_PPI = "06E81C58-4AD7-44BC-8390-F10265F72480"
PEI_VOLUME = "6938079B-B503-4E3D-9D24-B28337A25806"
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
TCG2_CONFIG_PEI = "8AD3148F-945F-46B4-8ACD-71469EA73945"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def inspect(secpei, path):
    run = subprocess.run([secpei, "inspect", path, "--json"], capture_output=True, text=True)
    return run.returncode, json.loads(run.stdout)


def our_rows(volumes, out):
    """Our tree in UEFIExtract's order and words; pad files and the
    extended-header pad UEFIExtract folds into the volume are left out."""
    for v in volumes:
        # UEFIExtract names a volume without an extended header by its file system.
        out.append(("Volume", v["name"] or v["file_system"], v["length"]))
        for f in v["files"]:
            if f["type_name"] == "FFS_PAD":
                continue
            out.append(("File", FILE_TYPES.get(f["type_name"], f["type_name"]), f["size"],
                        f["guid"], f["ui_name"] or ""))
            our_sections(f["sections"], out)
        if v["free_bytes"]:
            out.append(("Free space", v["free_bytes"]))


def our_sections(sections, out):
    for s in sections:
        out.append(("Section", SECTION_TYPES.get(s["type_name"], s["type_name"]), s["size"]))
        our_sections(s.get("sections", []), out)
        our_rows(s.get("volumes", []), out)


# What UEFIExtract writes where a file has no UI name of its own.
THEIR_LABELS = {"PEI apriori file", "DXE apriori file", "Volume Top File"}


def their_rows(rows):
    out = []
    for kind, subtype, size, name, text in rows:
        text = "" if text in THEIR_LABELS else text
        if kind == "Volume":
            out.append(("Volume", name, size))
        elif kind == "File" and subtype != "Pad":
            out.append(("File", subtype, size, name, text))
        elif kind == "Section":
            out.append(("Section", subtype, size))
        elif kind == "Free space":
            out.append(("Free space", size))
    return out


def compare_trees(secpei, path, label):
    code, ours = inspect(secpei, path)
    check(code == 0 and ours["ok"], f"{label}: inspect exits 0 with no findings ({ours['findings']})")
    mine = []
    our_rows(ours["volumes"], mine)
    theirs = their_rows(fb.uefiextract_rows(path))
    check(mine == theirs, f"{label}: UEFIExtract lists the same tree "
          f"(first difference: {next(((a, b) for a, b in zip(mine, theirs) if a != b), (len(mine), len(theirs)))})")
    return ours


def extract(path, file_guid, mode, section_type, work):
    out = os.path.join(work, f"x-{mode}-{section_type}")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([fb.UEFIEXTRACT, path, file_guid, "-o", out, "-m", mode, "-t", section_type],
                   check=True, capture_output=True)
    if mode == "info":  # one info file for the file and one per section
        text = ""
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name)) as f:
                text += f.read() + "\n"
        return text
    with open(os.path.join(out, os.listdir(out)[0]), "rb") as f:
        return f.read()


def check_module_file(path, ffs, efi, depex, work, label):
    """The module's file as UEFIExtract extracts it: the built FFS, whose
    PE32 body is the image and whose DEPEX is the built one, both checksums
    valid, the expression naming the two services."""
    check(extract(path, FFS_GUID, "file", "FF", work) == ffs, f"{label}: the file is the built FFS")
    check(extract(path, FFS_GUID, "body", "10", work) == efi, f"{label}: the PE32 body is the image")
    check(extract(path, FFS_GUID, "body", "1B", work) == depex, f"{label}: the DEPEX is the built one")
    info = extract(path, FFS_GUID, "info", "FF", work)
    check("Header checksum: " in info and "Data checksum: AAh, valid" in info
          and "checksum" in info and ", invalid" not in info, f"{label}: checksums valid")
    check(f"PUSH {VARIABLE_PPI}\nPUSH {PCD_PPI}\nAND\nEND" in info,
          f"{label}: UEFIExtract reads the expression as variable PPI AND PCD PPI")


def all_checksums_valid(path, work, label):
    lines = fb.uefiextract_checksum_lines(path, work, "all.fd")
    bad = sum("valid" not in line or "invalid" in line for line in lines)
    check(len(lines) > 100 and bad == 0,
          f"{label}: UEFIExtract finds {len(lines)} checksums, {bad} invalid")


def lzma_stream_sound(path, label):
    """The first file of the image is the volume-image file; its GUID-defined
    section's stream, read here with struct, decodes to its declared size."""
    with open(path, "rb") as f:
        data = f.read()
    header_length = struct.unpack_from("<H", data, 48)[0]
    ext = struct.unpack_from("<H", data, 52)[0]
    at = (ext + struct.unpack_from("<I", data, ext + 16)[0] + 7) // 8 * 8 if ext else header_length
    size = int.from_bytes(data[at + 20:at + 23], "little")
    guided = data[at + 24:at + size]
    stream = guided[struct.unpack_from("<H", guided, 20)[0]:]
    declared = struct.unpack_from("<Q", stream, 5)[0]
    decoded = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    check(declared == len(decoded), f"{label}: the stream declares {declared:#x} and decodes to {len(decoded):#x}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--build", required=True, help="folder with SecurityConfigPei.*")
    parser.add_argument("--ovmf", default="")
    args = parser.parse_args()
    global FFS_GUID
    read = lambda name: open(os.path.join(args.build, name), "rb").read()
    # The built file as a volume holds it, which is how every parser here
    # meets it.
    ffs = fb.placed(read("SecurityConfigPei.ffs"))
    efi, depex = read("SecurityConfigPei.efi"), read("SecurityConfigPei.depex")
    FFS_GUID = str(fb.uuid.UUID(bytes_le=ffs[:16])).upper()
    work = tempfile.mkdtemp(prefix="fv_outside_")
    try:
        # The built file in a volume of its own: after a 0x20-byte pad file
        # its data starts at 0x80, as its alignment attribute asks.
        pad = fb.ffs(fb.ALL_ONES.bytes, 0xF0, b"\xff" * 8)
        wrapped = os.path.join(work, "module.fd")
        with open(wrapped, "wb") as f:
            f.write(fb.volume(0x10000, [pad, ffs]))
        ours = compare_trees(args.secpei, wrapped, "built FFS in a volume")
        module = [f for f in ours["volumes"][0]["files"] if f["guid"] == FFS_GUID][0]
        check(module["depex"] == "PUSH gEfiPeiReadOnlyVariable2PpiGuid PUSH gPcdPpiGuid AND END",
              f"inspect names the DEPEX's services ({module['depex']})")
        check_module_file(wrapped, ffs, efi, depex, work, "built FFS")

        if not args.ovmf:
            print("Debian's ovmf-ia32 is not installed: the OVMF cross-checks are skipped")
        else:
            compare_trees(args.secpei, args.ovmf, "OVMF")
            inserted = os.path.join(work, "inserted.fd")
            run = subprocess.run([args.secpei, "fv", "insert", args.ovmf, inserted,
                                  os.path.join(args.build, "SecurityConfigPei.ffs")],
                                 capture_output=True, text=True)
            check(run.returncode == 0, f"fv insert exits 0 ({run.stderr.strip()})")
            after = compare_trees(args.secpei, inserted, "OVMF after insertion")
            check_module_file(inserted, ffs, efi, depex, work, "OVMF after insertion")
            all_checksums_valid(inserted, work, "OVMF after insertion")
            lzma_stream_sound(inserted, "OVMF after insertion")

            fast = os.path.join(work, "fast.fd")
            run = subprocess.run([args.secpei, "fv", "insert", args.ovmf, fast,
                                  os.path.join(args.build, "SecurityConfigPei.ffs"),
                                  "--disable", TCG2_CONFIG_PEI, "--empty-volume", DXE_VOLUME],
                                 capture_output=True, text=True)
            check(run.returncode == 0, f"fv insert with the speed edits exits 0 ({run.stderr.strip()})")
            compare_trees(args.secpei, fast, "OVMF with the speed edits")
            rows = fb.uefiextract_rows(fast)
            check(any(r[0] == "File" and r[1] == "Raw" and r[3] == TCG2_CONFIG_PEI for r in rows),
                  "UEFIExtract sees the retyped file as RAW")
            dxe = [i for i, r in enumerate(rows) if r[0] == "Volume" and r[3] == DXE_VOLUME][0]
            check(rows[dxe + 1][0] == "Free space", "UEFIExtract sees the emptied volume without files")
            lzma_stream_sound(fast, "OVMF with the speed edits")
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("UEFIExtract agrees")
    return 0


if __name__ == "__main__":
    sys.exit(main())
