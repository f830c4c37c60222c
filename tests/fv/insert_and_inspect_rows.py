"""`secpei inspect` and `secpei fv insert` on the smallest input that shows
each fault once seen: one row each, the expected answer from Python's own
UTF-16 codec, os.stat and the exit status."""

import argparse
import json
import os
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import firmware_bytes as fb  # noqa: E402

CORE = fb.guid("3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D01")
PEIM = fb.guid("3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D02")
SECOND_CORE = fb.guid("3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D03")
HOLDER = fb.guid("3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D04")
INNER = "3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D05"
CORE_TEXT = "3B8F1C2D-6E4A-4B5C-9D7E-0F1A2B3C4D01"


def pe32(fill):
    return fb.section(0x10, b"MZ" + bytes([fill]) * 62)


def named_file(text_bytes):
    """A FREEFORM file whose UI section holds these UTF-16LE bytes and NUL."""
    return fb.ffs(PEIM, 0x02, fb.section(0x15, text_bytes + b"\0\0"))


def image():
    """An unnamed volume with a PEI core and a volume-image file holding the
    volume INNER."""
    inner = fb.volume(0x1000, [], fb.guid(INNER))
    holder = fb.ffs(HOLDER, 0x0B, fb.section(0x17, inner))
    return fb.volume(0x8000, [fb.ffs(CORE, 0x04, pe32(0x11)), holder])


def block_map_past_2_64():
    """A volume whose four block-map entries sum to 2^64 plus its length."""
    length = 0x1000
    header = bytearray(0x58)
    header[16:32] = fb.FFS2.bytes_le
    struct.pack_into("<Q4sIHHHBB", header, 32, length, b"_FVH", 0x0004FEFF, 0x58, 0, 0, 0, 2)
    struct.pack_into("<8I", header, 56, 0xFFFFFFFF, 0xFFFFFFFF, 2, 0xFFFFFFFF, 1, 0x1001, 0, 0)
    struct.pack_into("<H", header, 50, 0)
    struct.pack_into("<H", header, 50, -sum(struct.unpack_from("<44H", header)) & 0xFFFF)
    return bytes(header) + b"\xff" * (length - len(header))


def character_device(folder):
    """A character device to offer as OUT. As root, never /dev/null itself: a
    writer that replaced it would replace the machine's /dev/null. A node of
    our own where we may make one, /dev/null where we could not replace it
    anyway, else nothing."""
    node = os.path.join(folder, "null")
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        return node
    except OSError:
        return "/dev/null" if os.geteuid() != 0 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    failures = []

    def put(name, data):
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def secpei(*words):
        return subprocess.run([args.secpei, *words], capture_output=True, text=True, timeout=60)

    def row(name, ok, detail=""):
        print(("ok: " if ok else "FAIL: ") + name + ("" if ok else f": {detail}"))
        if not ok:
            failures.append(name)

    # UTF-16 names: Python's codec is the oracle (errors="replace" gives
    # U+FFFD for a surrogate without its partner).
    for name, units, finding in [
        ("a name outside the BMP", "a\U0001F600".encode("utf-16-le"), None),
        ("a name with a lone surrogate", b"a\0\x3d\xd8b\0", "section-ui"),
    ]:
        path = put("name.fd", fb.volume(0x1000, [named_file(units)]))
        result = secpei("inspect", path, "--json")
        expected = units.decode("utf-16-le", errors="replace")
        try:
            report = json.loads(result.stdout)
            got = report["volumes"][0]["files"][0]["ui_name"]
            checks = [f["check"] for f in report["findings"]]
        except (ValueError, KeyError, IndexError) as e:
            row(name, False, f"exit {result.returncode}, {e}, {result.stderr.strip()}")
            continue
        text = secpei("inspect", path).stdout
        row(name, got == expected and f'"{expected}"' in text and
            checks == ([finding] if finding else []) and result.returncode == (1 if finding else 0),
            f"exit {result.returncode}, {got!r} for {expected!r}, {checks}")

    path = put("blockmap.fd", block_map_past_2_64())
    result = secpei("inspect", path)
    row("a block map summing to 2^64 plus FvLength", result.returncode == 1 and
        "finding [fv-block-map]" in result.stdout, result.stdout)

    # fv insert and what OUT is.
    firmware = put("firmware.fd", image())
    peim = put("peim.ffs", fb.ffs(PEIM, 0x06, pe32(0x22)))
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    link = os.path.join(folder, "link.fd")
    os.symlink(firmware, link)
    outs = [("OUT a FIFO", fifo), ("OUT a symbolic link", link), ("OUT a folder", folder)]
    device = character_device(folder)
    if device:
        outs.insert(0, ("OUT a character device", device))
    else:
        print("skipped: OUT a character device (no device node of our own to try)")
    for name, out in outs:
        before = os.lstat(out)
        result = secpei("fv", "insert", firmware, out, peim)
        after = os.lstat(out)
        row(name, result.returncode == 2 and "not a regular file" in result.stderr and
            (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode),
            f"exit {result.returncode}, {result.stderr.strip()}")
    private = put("private.fd", b"")
    os.chmod(private, 0o600)
    result = secpei("fv", "insert", firmware, private, peim)
    row("an existing 0600 OUT stays 0600", result.returncode == 0 and
        stat.S_IMODE(os.stat(private).st_mode) == 0o600,
        f"exit {result.returncode}, {oct(os.stat(private).st_mode)}, {result.stderr.strip()}")

    out = os.path.join(folder, "out.fd")
    deleted = bytearray(fb.ffs(PEIM, 0x06, pe32(0x22)))
    deleted[23] = 0xE8  # a valid file's state bits and DELETED
    second_core = put("core.ffs", fb.ffs(SECOND_CORE, 0x04, pe32(0x33)))
    for name, words, status, said in [
        ("a volume named twice to empty", [peim, "--empty-volume", INNER, "--empty-volume", INNER],
         0, "1 file inserted, 0 retyped to RAW, 1 volume emptied"),
        ("a file marked deleted", [put("deleted.ffs", deleted)], 2, "is marked deleted"),
        ("a second PEI core", [second_core], 2, "would hold two PEI cores"),
        ("a PEI core in place of the one disabled, in an unnamed volume",
         [second_core, "--disable", CORE_TEXT], 0, "1 file inserted, 1 retyped to RAW"),
        ("into an unnamed volume while disabling its PEI core", [peim, "--disable", CORE_TEXT],
         0, "1 file inserted, 1 retyped to RAW, 0 volumes emptied"),
    ]:
        result = secpei("fv", "insert", firmware, out, *words)
        row(name, result.returncode == status and said in result.stdout + result.stderr,
            f"exit {result.returncode}, {result.stdout.strip()} {result.stderr.strip()}")
        if status == 0 and result.returncode == 0:
            check = secpei("inspect", out)
            row(name + ": the result reads sound", check.returncode == 0, check.stdout)

    subprocess.run(["rm", "-rf", folder], check=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
