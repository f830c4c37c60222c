#!/usr/bin/env python3
"""The assembled OVMF firmware, read by an outside parser (UEFIExtract) and
checked against its manifest:

- table recipe: the harness and the module as PEI modules in the PEI volume,
  the TPM configuration PEIM retyped to RAW, the DXE volume empty;
- unedited recipe: the shipped FFS file byte for byte (size and CRC32 as
  UEFIExtract reports them), the TPM configuration PEIM untouched;
- both manifests: the package's version and the input's SHA-256 (hashlib);
- a package that breaks a layout fact is refused, naming the fact.

    ovmf_firmware_test.py FIRMWARE_DIR SHIPPED_FFS PACKAGE ASSEMBLER HARNESS IMAGE

Exits 77 (skipped) where UEFIExtract or the firmware is missing.
"""

import hashlib
import json
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

SKIPPED = 77
MODULE = "A3FF317D-47C0-41B6-88CE-933EDE654F57"
HARNESS = "5E0C2D71-8B3A-4C19-9F46-21A83D6E0B95"
TPM_CONFIG = "8AD3148F-945F-46B4-8ACD-71469EA73945"
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"


def report(firmware):
    """UEFIExtract's report: rows of (type, subtype, size, crc32, name)."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = Path(tmp, "fw.fd")
        shutil.copy(firmware, copy)
        subprocess.run(["UEFIExtract", str(copy), "report"], capture_output=True, timeout=120)
        text = Path(tmp, "fw.fd.report.txt").read_text(errors="replace")
    rows = []
    for line in text.splitlines()[1:]:
        cells = [c.strip() for c in line.split("|")]
        if len(cells) >= 6:
            rows.append((cells[0], cells[1], cells[3], cells[4], cells[5].lstrip("- ")))
    return rows


def files(rows, guid):
    return [r for r in rows if r[0] == "File" and r[4].upper().startswith(guid)]


def damaged(package):
    """(what, bytes, words the refusal must name) for packages that break a fact."""
    good = Path(package).read_bytes()
    secfv = bytearray(good)
    secfv[0x348000 + 0x28:0x348000 + 0x2C] = b"XXXX"  # SECFV's signature
    compact = bytearray(good)
    compact[0x28] = ord("X")  # FVMAIN_COMPACT's signature
    return [("truncated", good[:0x84000], ["0x84000 bytes", "0x37c000"]),
            ("SECFV damaged", bytes(secfv), ["does not read soundly"]),
            ("FVMAIN_COMPACT damaged", bytes(compact), ["does not read soundly", "no volume"])]


def main(firmware_dir, shipped_ffs, package, assembler, harness, image):
    table = Path(firmware_dir, "SecurityConfigPei-table.fd")
    unedited = Path(firmware_dir, "SecurityConfigPei-unedited.fd")
    if not shutil.which("UEFIExtract"):
        print("skipped: UEFIExtract is not installed (uefitool-cli)")
        return SKIPPED
    if not table.is_file() or not unedited.is_file():
        print(f"skipped: {firmware_dir} holds no assembled firmware (OVMF missing)")
        return SKIPPED
    failures = []

    def expect(what, ok):
        if not ok:
            failures.append(what)

    rows = report(table)
    expect("table: the harness is a PEI module",
           [r[1] for r in files(rows, HARNESS)] == ["PEI module"])
    expect("table: the module is a PEI module", [r[1] for r in files(rows, MODULE)] == ["PEI module"])
    expect("table: the TPM configuration PEIM is RAW",
           [r[1] for r in files(rows, TPM_CONFIG)] == ["Raw"])
    after_dxe = False
    dxe_files = 0
    for r in rows:
        if r[0] == "Volume":
            after_dxe = r[4].upper().startswith(DXE_VOLUME)
        elif after_dxe and r[0] == "File":
            dxe_files += 1
    expect(f"table: the DXE volume holds {dxe_files} files, not none", dxe_files == 0)

    rows = report(unedited)
    # The shipped file stands alone with its state bits uninverted (0x07);
    # the volume holds them inverted (0xF8), the rest byte for byte.
    shipped_file = Path(shipped_ffs).read_bytes()
    shipped = bytearray(shipped_file)
    if shipped[23] == 0x07:
        shipped[23] = 0xF8
    module = files(rows, MODULE)
    expect(f"unedited: the shipped FFS file byte for byte ({module})",
           len(module) == 1 and int(module[0][2], 16) == len(shipped)
           and int(module[0][3], 16) == zlib.crc32(shipped))
    expect("unedited: the TPM configuration PEIM untouched",
           [r[1] for r in files(rows, TPM_CONFIG)] == ["PEI module"])

    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "ovmf-ia32"],
                             capture_output=True, text=True).stdout
    digest = hashlib.sha256(Path(package).read_bytes()).hexdigest()
    for fd, module_bytes in [(table, None), (unedited, shipped_file)]:
        manifest = json.loads(Path(str(fd) + ".json").read_text())
        expect(f"{fd.name}: manifest names the package's version {version!r}",
               manifest.get("package_version") == version and manifest.get("package") == "ovmf-ia32")
        expect(f"{fd.name}: manifest holds the input's SHA-256",
               manifest.get("input_sha256") == digest)
        expect(f"{fd.name}: manifest names the module's file", manifest.get("module_file") == MODULE)
        if module_bytes is not None:
            expect(f"{fd.name}: manifest holds the module's SHA-256",
                   manifest.get("module_sha256") == hashlib.sha256(module_bytes).hexdigest())

    with tempfile.TemporaryDirectory() as tmp:
        for what, data, named in damaged(package):
            bad = Path(tmp, "bad.fd")
            bad.write_bytes(data)
            out = Path(tmp, "out.fd")
            r = subprocess.run([assembler, "--package", str(bad), "--harness", harness,
                                "--module", image, "--out", str(out)], capture_output=True,
                               text=True, timeout=60)
            expect(f"{what}: refused naming {named}, got exit {r.returncode}: {r.stderr}",
                   r.returncode == 1 and not out.exists() and all(n in r.stderr for n in named))

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:7]))
