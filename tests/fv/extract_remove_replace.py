#!/usr/bin/python3
"""`secpei fv extract` judged by UEFIExtract, an outside parser: on Debian's
OVMF image (files of the top volume, of the LZMA-nested PEI and DXE
volumes, of the volume with the reset vector) and on a volume built here
with the module's FFS, the extracted file is what UEFIExtract extracts,
byte for byte, and a section's data is the body UEFIExtract gives; the
module's file comes out of OVMF after `fv insert` as the built FFS."""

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--build", required=True, help="folder with SecurityConfigPei.*")
    parser.add_argument("--ovmf", default="")
    args = parser.parse_args()
    ffs = read(os.path.join(args.build, "SecurityConfigPei.ffs"))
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
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("UEFIExtract agrees with every extraction")
    return 0


if __name__ == "__main__":
    sys.exit(main())
