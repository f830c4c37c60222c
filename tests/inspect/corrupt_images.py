#!/usr/bin/python3
"""`secpei inspect` on damaged copies of the built image, made here from it:
each must exit 1 and name exactly the checks that the damage breaks. The sound
image exits 0, and files that cannot be read exit 2."""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile


class Layout:
    """Field positions in the built image, read with struct so the cases do
    not lean on the reader under test."""

    def __init__(self, data):
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.optional = self.pe + 24
        optional_size = struct.unpack_from("<H", data, self.pe + 20)[0]
        self.sections = self.optional + optional_size
        count = struct.unpack_from("<H", data, self.pe + 6)[0]
        self.section = {}
        for i in range(count):
            at = self.sections + 40 * i
            name = data[at : at + 8].rstrip(b"\0").decode()
            vsize, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            self.section[name] = {"header": at, "rva": rva, "vsize": vsize}
        self.reloc_dir = self.optional + 96 + 5 * 8
        self.reloc_rva, self.reloc_size = struct.unpack_from("<II", data, self.reloc_dir)

    def blocks(self, data):
        """(offset of block header, page RVA, size) for each relocation block."""
        at, end, found = self.reloc_rva, self.reloc_rva + self.reloc_size, []
        while at < end:
            page, size = struct.unpack_from("<II", data, at)
            found.append((at, page, size))
            at += size
        return found


def put(data, offset, fmt, *values):
    struct.pack_into(fmt, data, offset, *values)


def relocation_over(data, layout, constant):
    """Points the first relocation of the block covering `constant`'s first
    appearance in the code at that constant."""
    code = layout.section[".text"]
    at = data.index(struct.pack("<I", constant), code["rva"], code["rva"] + code["vsize"])
    for header, page, _ in layout.blocks(data):
        if page <= at < page + 0x1000:
            put(data, header + 8, "<H", (3 << 12) | (at - page))
            return
    raise AssertionError(f"no relocation block covers 0x{at:x}")


def garbage(size, seed):
    noise = bytearray(random.Random(seed).randbytes(size))
    noise[0:2] = b"ZM"  # never a DOS signature by chance
    return noise


# name, damage (bytearray, Layout) -> bytes or None for in place, checks expected
CASES = [
    ("empty file", lambda d, l: b"", {"dos-header"}),
    ("garbage bytes", lambda d, l: garbage(4096, 1), {"dos-header"}),
    ("truncated inside the PE headers", lambda d, l: d[: l.pe + 16], {"pe-header"}),
    ("truncated inside the code", lambda d, l: d[:0x3000], {"section-raw-data", "relocation-directory"}),
    ("e_lfanew past the end", lambda d, l: put(d, 0x3C, "<I", 0xFFFFFFF0), {"pe-header"}),
    ("e_lfanew into the DOS stub", lambda d, l: put(d, 0x3C, "<I", 0x40), {"pe-signature"}),
    ("machine x86-64", lambda d, l: put(d, l.pe + 4, "<H", 0x8664), {"machine"}),
    ("PE32+ magic", lambda d, l: put(d, l.optional, "<H", 0x20B), {"pe32-magic"}),
    ("optional header too small", lambda d, l: put(d, l.pe + 20, "<H", 64), {"optional-header"}),
    ("no sections", lambda d, l: put(d, l.pe + 6, "<H", 0), {"section-table"}),
    ("subsystem 10", lambda d, l: put(d, l.optional + 68, "<H", 10), {"subsystem"}),
    # Every relocated pointer then lies outside the image the header claims.
    ("image base moved", lambda d, l: put(d, l.optional + 28, "<I", 0xFFF00000), {"image-base", "relocation-value"}),
    ("file alignment differs", lambda d, l: put(d, l.optional + 36, "<I", 0x200), {"alignment"}),
    ("size of image too large", lambda d, l: put(d, l.optional + 56, "<I", struct.unpack_from("<I", d, l.optional + 56)[0] + 0x20), {"size-of-image"}),
    ("entry point in data", lambda d, l: put(d, l.optional + 16, "<I", l.section[".rdata"]["rva"]), {"entry-point"}),
    ("import directory", lambda d, l: put(d, l.optional + 96 + 8, "<II", l.section[".rdata"]["rva"], 20), {"import-directory"}),
    ("section file offset is not its RVA", lambda d, l: put(d, l.section[".reloc"]["header"] + 20, "<I", l.section[".reloc"]["rva"] + 0x20), {"section-offset", "section-raw-data", "relocation-directory"}),
    # The sections are packed, so a larger virtual size also reaches into the next.
    ("virtual size beyond the file data", lambda d, l: put(d, l.section[".rdata"]["header"] + 8, "<I", l.section[".rdata"]["vsize"] + 0x40), {"section-raw-data", "section-layout"}),
    ("writable section", lambda d, l: put(d, l.section[".rdata"]["header"] + 36, "<I", 0xC0000040), {"writable-section"}),
    ("relocations stripped", lambda d, l: put(d, l.reloc_dir, "<II", 0, 0), {"relocations-missing"}),
    ("relocation block size runs off", lambda d, l: put(d, l.reloc_rva + 4, "<I", 0x1000), {"relocation-block"}),
    ("relocation of type DIR64", lambda d, l: put(d, l.reloc_rva + 8, "<H", (10 << 12) | 0x10), {"relocation-type"}),
    ("relocation page outside the image", lambda d, l: put(d, l.blocks(d)[-1][0], "<I", 0x10000), {"relocation-target"}),
    # The flag word's address is an integer constant: relocated, it would move.
    ("relocation over the flag word address", lambda d, l: relocation_over(d, l, 0xFF89D008), {"relocation-value"}),
]


def inspect(secpei, path):
    result = subprocess.run([secpei, "inspect", "--json", path], capture_output=True, text=True)
    report = json.loads(result.stdout) if result.stdout else None
    return result.returncode, report, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--image", required=True)
    args = parser.parse_args()
    with open(args.image, "rb") as f:
        original = f.read()

    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        code, report, err = inspect(args.secpei, args.image)
        if code != 0 or not report["ok"]:
            failures.append(f"sound image: exit {code}, {report and report['findings']} {err}")

        for name, damage, expected in CASES:
            data = bytearray(original)
            damaged = damage(data, Layout(original))
            path = os.path.join(scratch, name.replace(" ", "_") + ".efi")
            with open(path, "wb") as f:
                f.write(data if damaged is None else damaged)
            code, report, err = inspect(args.secpei, path)
            checks = {f["check"] for f in report["findings"]} if report else None
            if code != 1 or report["ok"] or checks != expected:
                failures.append(f"{name}: exit {code}, checks {checks}, expected {expected} {err}")

        for name, path in (("missing file", os.path.join(scratch, "absent.efi")), ("directory", scratch)):
            code, report, err = inspect(args.secpei, path)
            if code != 2 or report is not None or path not in err:
                failures.append(f"{name}: exit {code}, stderr {err!r}; expected exit 2 naming the file")

    for f in failures:
        print(f)
    if not failures:
        print(f"sound image accepted, {len(CASES)} damaged images and 2 unreadable files refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
