"""Firmware bytes built here with struct and Python's lzma, so the tests do
not lean on the writer under test: sections, FFS files, volumes, LZMA
sections with their real decoded size, and the UEFIExtract report read back
as rows."""

import lzma
import os
import shutil
import struct
import subprocess
import uuid

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
LZMA = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
ALL_ONES = uuid.UUID(bytes=b"\xff" * 16)


def guid(text):
    return uuid.UUID(text).bytes_le


def section(kind, data):
    return struct.pack("<I", (len(data) + 4) | kind << 24) + data


def sections(*parts):
    out = b""
    for part in parts:
        out += b"\0" * (-len(out) % 4) + part
    return out


def lzma_section(content):
    stream = bytearray(lzma.compress(content, format=lzma.FORMAT_ALONE,
                                     filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 24}]))
    struct.pack_into("<Q", stream, 5, len(content))
    return section(0x02, LZMA.bytes_le + struct.pack("<HH", 24, 1) + bytes(stream))


def ffs(name, kind, body, attributes=0):
    size = 24 + len(body)
    header = bytearray(name + bytes([0, 0, kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = -sum(header) & 0xFF
    header[17], header[23] = 0xAA, 0xF8
    return bytes(header) + body


def placed(ffs):
    """A file on its own (its state bits as GenFfs writes them, 0x07) as a
    volume of erase polarity 1 holds it: the state bits inverted, 0xF8."""
    data = bytearray(ffs)
    if data[23] == 0x07:
        data[23] = 0xF8
    return bytes(data)


def reseal_file(data, at=0):
    """The header checksum of the file at `at`, after its header changed."""
    header = bytearray(data[at:at + 24])
    header[16] = header[17] = header[23] = 0
    data[at + 16] = -sum(header) & 0xFF


def volume(length, files, name=None):
    """A volume of FFS2 files one after another at 8-byte boundaries, its
    extended header (when named) in a pad file, the rest erased."""
    header = bytearray(0x48)
    header[16:32] = FFS2.bytes_le
    struct.pack_into("<Q4sIHHHBB", header, 32, length, b"_FVH", 0x0004FEFF, 0x48, 0,
                     0x60 if name else 0, 0, 2)
    struct.pack_into("<IIII", header, 56, length // 0x1000, 0x1000, 0, 0)
    reseal_volume(header)
    body = b""
    if name:
        body = ffs(ALL_ONES.bytes, 0xF0, name + struct.pack("<I", 20))
    for f in files:
        body += b"\xff" * (-len(body) % 8) + f
    data = bytes(header) + body
    assert len(data) <= length
    return data + b"\xff" * (length - len(data))


def reseal_volume(data, at=0):
    struct.pack_into("<H", data, at + 50, 0)
    total = sum(struct.unpack_from("<36H", data, at))
    struct.pack_into("<H", data, at + 50, -total & 0xFFFF)


UEFIEXTRACT = "/usr/bin/UEFIExtract"


def uefiextract_rows(path):
    """The report's rows: (type, subtype, size, name, text) with the nesting
    dashes dropped."""
    subprocess.run([UEFIEXTRACT, path, "report"], check=True, capture_output=True)
    rows = []
    with open(path + ".report.txt") as report:
        for line in list(report)[1:]:
            cells = [c.strip() for c in line.split("|")]
            name = cells[5].lstrip("-").strip()
            text = cells[6] if len(cells) > 6 else ""
            rows.append((cells[0], cells[1], int(cells[3], 16), name, text))
    os.unlink(path + ".report.txt")
    return rows


def uefiextract_checksum_lines(path, work, name):
    """Every line about a checksum in what UEFIExtract's full dump says of
    the image, read from a copy of it (work/name) so its dump lands in work."""
    copy = os.path.join(work, name)
    shutil.copyfile(path, copy)
    subprocess.run([UEFIEXTRACT, copy, "all"], check=True, capture_output=True)
    lines = []
    for root, _, files in os.walk(copy + ".dump"):
        if "info.txt" in files:
            with open(os.path.join(root, "info.txt")) as f:
                lines += [line for line in f if "hecksum" in line]
    shutil.rmtree(copy + ".dump")
    return lines


def nested_image():
    """One volume whose volume-image file holds an LZMA section with a RAW
    section and a nested volume holding a PEIM: every kind of nesting."""
    peim = ffs(guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B1"), 0x06,
               sections(section(0x1B, bytes([0x06, 0x08])), section(0x19, b"\0" * 8),
                        section(0x15, "Seed".encode("utf-16-le") + b"\0\0")))
    inner = volume(0x2000, [peim], guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B3"))
    content = sections(section(0x19, b"\0" * 8), section(0x17, inner))
    holder = ffs(guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B4"), 0x0B, lzma_section(content))
    return volume(0x10000, [holder], guid("5A1E0C3B-7D2F-4E6A-9B18-C4D3E2F1A0B2"))


if __name__ == "__main__":
    import sys
    if sys.argv[1] == "--edits":  # a seed for the volume editor's fuzzer
        # Insert into the first volume found (the outer one), its PE32 data
        # 32-byte aligned, and retype the second file found (the PEIM in the
        # LZMA section, so it is compressed again): the edits before the
        # image they apply to.
        with open(sys.argv[2], "wb") as out:
            out.write(bytes([0x0B, 1, 0, 0, 5, 64, 0, 0]) + nested_image())
    else:
        with open(sys.argv[1], "wb") as out:  # a seed for the volume reader's fuzzer
            out.write(nested_image())
