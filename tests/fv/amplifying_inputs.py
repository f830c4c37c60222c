"""The inputs that cost the most to read for their size, built here rather
than checked in: an LZMA section that decodes to megabytes of the smallest
sections, a DEPEX of nothing but AND opcodes, and a volume of nothing but
empty files. Each is what a hostile image would hold to make a reader build
far more than it reads.

    amplifying_inputs.py FOLDER   writes each as FOLDER/NAME (.fd unless named)
"""

import struct
import sys

import firmware_bytes as fb

TINY_SECTION = struct.pack("<I", 4 | 0x19 << 24)  # a RAW section of its header alone


def large_section(kind, data):
    """A section with its size in the 4-byte extension."""
    return struct.pack("<II", 0xFFFFFF | kind << 24, len(data) + 8) + data


def in_file(body, kind=0x02):
    return fb.ffs(fb.guid("7C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D01"), kind, body)


def in_volume(body, kind=0x02):
    return fb.volume(0x10000, [in_file(body, kind)])


def tiny_sections(decoded):
    """An LZMA section of `decoded` bytes of 4-byte sections."""
    return in_volume(fb.lzma_section(TINY_SECTION * (decoded // 4)))


def tiny_sections_file(decoded):
    """The same as a lone FFS file."""
    return in_file(fb.lzma_section(TINY_SECTION * (decoded // 4)))


def and_depex(decoded):
    """A PEIM whose LZMA section holds a PEI_DEPEX of `decoded` AND opcodes."""
    return in_volume(fb.lzma_section(large_section(0x1B, b"\x03" * decoded)), kind=0x06)


def empty_files(length):
    """A volume of `length` bytes filled with 24-byte pad files."""
    pad = fb.ffs(fb.ALL_ONES.bytes, 0xF0, b"")
    count = (length - 0x48) // len(pad)
    header = bytearray(fb.volume(0x1000, [])[:0x48])
    struct.pack_into("<Q", header, 32, length)
    struct.pack_into("<II", header, 56, length // 0x1000, 0x1000)
    fb.reseal_volume(header)
    body = pad * count
    return bytes(header) + body + b"\xff" * (length - 0x48 - len(body))


def many_small_files(count):
    """`count` FREEFORM files of four 4-byte sections each: the most files and
    sections for the fewest bytes."""
    files = [fb.ffs(struct.pack("<IHH8s", 0x7C1D0000 + i, 0, 0, b"\x88" * 8), 0x02,
                    TINY_SECTION * 4) for i in range(count)]
    return fb.volume(0x80000, files)


# file name: (builder, bytes decoded from LZMA)
INPUTS = {
    "tiny_sections_8m": (lambda: tiny_sections(8 << 20), 8 << 20),
    "tiny_sections_64m.ffs": (lambda: tiny_sections_file(64 << 20), 64 << 20),
    "tiny_sections_64m": (lambda: tiny_sections(64 << 20), 64 << 20),
    "and_depex_64m": (lambda: and_depex((64 << 20) - 8), 64 << 20),
    "empty_files_60m": (lambda: empty_files(60 << 20), 0),
    "many_small_files": (lambda: many_small_files(4200), 0),
}

def file_name(name):
    return name if "." in name else name + ".fd"


if __name__ == "__main__":
    for name, (build, _) in INPUTS.items():
        with open(f"{sys.argv[1]}/{file_name(name)}", "wb") as out:
            out.write(build())
