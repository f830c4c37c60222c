"""A copy of the built image changed by one instruction, for the tests that
need a build of one's own whose report differs from the table's."""

from pathlib import Path


def token5_from_bit3(image, path):
    """The image with the shift that brings bit 2 of the flag word down for
    token 5 (`movzbl 0xff89d008,%eax` ... `shr $2,%al`) made a shift by 3."""
    data = bytearray(Path(image).read_bytes())
    read = data.find(bytes.fromhex("0fb60508d089ff"))
    shift = data.find(bytes.fromhex("c0e802"), read, read + 16) if read >= 0 else -1
    if shift < 0:
        raise SystemExit("the image no longer reads bit 2 of the flag word with movzbl and "
                         "shr $2,%al: find the instruction for token 5 again")
    data[shift + 2] = 3
    Path(path).write_bytes(data)
