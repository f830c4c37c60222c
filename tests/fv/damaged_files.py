#!/usr/bin/python3
"""`secpei inspect` on damaged FFS files (from the built one) and damaged
firmware images (built here with struct and Python's lzma): each exits 1 with
exactly the finding the damage makes; the sound ones exit 0; files that
cannot be read exit 2."""

import argparse
import os
import subprocess
import sys
import tempfile

import firmware_bytes as fb

failures = []

MODULE = "A3FF317D-47C0-41B6-88CE-933EDE654F57"
FILE_A = fb.guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B1")
OUTER = fb.guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B2")
INNER = fb.guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B3")


def verdict(secpei, path):
    run = subprocess.run([secpei, "inspect", path], capture_output=True, text=True)
    findings = [line.strip()[len("finding "):].replace("]: ", "] ", 1)
                for line in run.stdout.splitlines() if line.strip().startswith("finding [")]
    return run.returncode, findings, run.stderr


def expect(secpei, work, label, name, data, code, finding=None):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    got_code, findings, stderr = verdict(secpei, path)
    ok = got_code == code and (finding is None and not findings or findings[:1] == [finding])
    if not ok:
        failures.append(label)
        print(f"FAIL {label}: exit {got_code}, findings {findings} {stderr.strip()}\n"
              f"     wanted exit {code}, {finding}")


def header_checksum(data):
    header = bytearray(data[:24])
    header[16] = header[17] = header[23] = 0
    return -sum(header) & 0xFF


def ffs_cases(ffs):
    """(label, bytes, finding) on the built FFS. Sections start at 0x18."""
    prefix = f"file {MODULE} at 0x0"
    cases = []
    d = bytearray(ffs)
    d[0x10] ^= 0x01
    cases.append(("header checksum", d,
                  f"[ffs-header-checksum] {prefix}: header checksum 0x{d[0x10]:02X}, should be "
                  f"0x{header_checksum(ffs):02X}"))
    d = bytearray(ffs)
    d[0x11] = 0x00
    cases.append(("file checksum", d, f"[ffs-file-checksum] {prefix}: file checksum 0x00, should be "
                                      "0xAA (the checksum attribute is clear)"))
    d = bytearray(ffs)
    d[20:23] = (len(ffs) + 8).to_bytes(3, "little")
    fb.reseal_file(d)
    cases.append(("size past the end", d, f"[ffs-size] {prefix}: size 0x{len(ffs) + 8:X} runs past "
                                          f"the end of what holds it (0x{len(ffs):X} bytes left)"))
    cases.append(("truncated", ffs[:0x100], f"[ffs-size] {prefix}: size 0x{len(ffs):X} runs past "
                                            "the end of what holds it (0x100 bytes left)"))
    d = bytearray(ffs)
    d[0x3C + 24:0x3C + 24 + 3] = (len(ffs)).to_bytes(3, "little")
    cases.append(("PE32 section past the file", d,
                  f"[section-size] {prefix} / PE32 section at 0x3C: size 0x{len(ffs):X} runs past "
                  f"the end of what holds it (0x{len(ffs) - 24 - 0x3C:X} bytes left)"))
    d = bytearray(ffs)
    d[24 + 4 + 34] = 0x0A  # the AND opcode
    cases.append(("unknown DEPEX opcode", d,
                  f"[depex] {prefix} / PEI_DEPEX section at 0x0: unknown opcode 0x0A at offset 34"))
    d = bytearray(ffs)
    d[0x13] = 0x08  # 16-byte alignment, less than the image's 32
    fb.reseal_file(d)
    cases.append(("alignment attribute below the image's", d,
                  "[ffs-pe32-alignment] the PE32 data lies 0x40 bytes into the file data and the "
                  "file asks for 0x10-byte alignment; the image needs its data on 0x20"))
    d = bytearray(ffs)
    d[24 + 0x3C + 4] = ord("X")  # the PE32 image's MZ
    cases.append(("PE32 image damaged", d,
                  "[dos-header] PE32 section: no MZ signature (found 0x5A58)"))
    return cases


def firmware_cases():
    """(label, bytes, finding): one volume whose volume-image file holds an
    LZMA section with a nested volume."""
    sound = fb.nested_image()
    outer_file_size = int.from_bytes(sound[0x78 + 20:0x78 + 23], "little")
    file_at = f"volume at 0x0 / file 5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B4 at 0x78"
    stream = 0x78 + 24 + 24
    cases = [("sound", sound, None)]
    d = bytearray(sound)
    d[50] ^= 0x01
    cases.append(("volume checksum", d, f"[fv-checksum] volume at 0x0: header checksum "
                                        f"0x{d[50] | d[51] << 8:04X}, should be "
                                        f"0x{(d[50] ^ 1) | d[51] << 8:04X}"))
    d = bytearray(sound)
    d[32:40] = (0x20000).to_bytes(8, "little")
    fb.reseal_volume(d)
    cases.append(("FvLength past the end", d,
                  "[fv-length] volume at 0x0: FvLength 0x20000 does not fit between its header "
                  "(0x48 bytes) and the 0x10000 bytes that hold it"))
    cases.append(("truncated image", sound[:0x8000],
                  "[fv-length] volume at 0x0: FvLength 0x10000 does not fit between its header "
                  "(0x48 bytes) and the 0x8000 bytes that hold it"))
    d = bytearray(sound)
    d[stream + 13:stream + 45] = b"\x5a" * 32
    cases.append(("garbage LZMA", d, f"[lzma] {file_at} / GUID_DEFINED section at 0x0: corrupt LZMA data"))
    d = bytearray(sound)
    d[stream + 5:stream + 13] = b"\xff" * 8
    cases.append(("LZMA size unknown", d,
                  f"[lzma] {file_at} / GUID_DEFINED section at 0x0: the LZMA header gives no "
                  "decoded size; the firmware's decompressor needs it"))
    d = bytearray(sound)
    d[0x78 + 24 + 20:0x78 + 24 + 22] = (0x7000).to_bytes(2, "little")
    cases.append(("GUID-defined DataOffset", d,
                  f"[section-guided] {file_at} / GUID_DEFINED section at 0x0: DataOffset 0x7000 "
                  f"lies outside the section (its header takes 0x18 of 0x{outer_file_size - 24:X} bytes)"))
    deep = fb.volume(0x1000, [], INNER)
    for _ in range(10):
        holder = fb.ffs(FILE_A, 0x0B, fb.section(0x17, deep))
        deep = fb.volume((len(holder) + 0x78 + 0xFFF) // 0x1000 * 0x1000, [holder], OUTER)
    nested = " / ".join([f"volume at 0x0 / file 5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B1 at 0x78 / "
                         "FIRMWARE_VOLUME_IMAGE section at 0x0"] * 9)
    cases.append(("nesting past the limit", deep,
                  f"[nesting-depth] {nested}: nested 9 deep, more than the 8 levels read"))
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--ffs", required=True)
    args = parser.parse_args()
    with open(args.ffs, "rb") as f:
        ffs = f.read()
    work = tempfile.mkdtemp(prefix="fv_damage_")
    try:
        expect(args.secpei, work, "the built FFS", "sound.ffs", ffs, 0)
        for i, (label, data, finding) in enumerate(ffs_cases(ffs)):
            expect(args.secpei, work, label, f"case{i}.ffs", bytes(data), 1, finding)
        for i, (label, data, finding) in enumerate(firmware_cases()):
            expect(args.secpei, work, label, f"case{i}.fd", bytes(data), 0 if finding is None else 1,
                   finding)
        for path in (work, os.path.join(work, "absent.ffs"), os.path.join(work, "absent.fd")):
            code, _, stderr = verdict(args.secpei, path)
            if code != 2 or path not in stderr:
                failures.append(f"unreadable {path}")
                print(f"FAIL unreadable {path}: exit {code}, {stderr.strip()}")
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    if failures:
        print(f"{len(failures)} case(s) failed")
        return 1
    print("every damage gives its finding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
