#!/usr/bin/env python3
"""The numbering check (Platform/.../Scripts/CheckTokenNumbers.py) fails,
naming the token, on a numbering that misplaces one, types it otherwise or
gives it another maximum size; and passes on the numbering that matches.

The generated files are the platform build's own where it was built (its
scenario PEIM's AutoGen.h and the PCD PEIM's database), edited one fault at a
time; files written here in the same formats stand in where it was not.

    token_numbers_test.py CHECKER MODULE_DEC [AUTOGEN_H PCD_DATABASE]
"""

import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

failures = []


def expect(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def written_autogen(declared, moved=None):
    """AutoGen.h lines for the declared PCDs; `moved` maps names to other numbers."""
    getter = {"UINT8": "8", "BOOLEAN": "BOOL", "VOID*": "PTR"}
    lines = []
    for name, (number, kind, _) in declared.items():
        number = (moved or {}).get(name, number)
        lines.append(f"#define _PCD_TOKEN_{name}  {number}U")
        lines.append(f"#define _PCD_GET_MODE_{getter[kind]}_{name}  LibPcdGet(_PCD_TOKEN_{name})")
    return "\n".join(lines) + "\n"


def written_database(declared, sizes=None):
    """A PEI PCD database of 27 tokens: the declared ones at their numbers
    with their datum types, UINT32 elsewhere; `sizes` overrides VOID* maxima."""
    kinds = {number: (kind, size) for _, (number, kind, size) in declared.items()}
    locals_, size_table = [], []
    for number in range(1, 28):
        kind, size = kinds.get(number, ("UINT32", None))
        datum = {"VOID*": 0x0, "UINT8": 0x1, "BOOLEAN": 0x1, "UINT32": 0x4}[kind]
        locals_.append(datum << 24 | (1 << 20 if kind == "BOOLEAN" else 0))
        if kind == "VOID*":
            size_table += [(sizes or {}).get(number, size), size]
    header = struct.Struct("<16sIIQIIIIIIIIIHHH6s")
    local_offset = header.size
    size_offset = local_offset + 4 * len(locals_)
    raw = header.pack(b"\0" * 16, 7, 0, 0, 0, 0, local_offset, 0, 0, 0, size_offset, 0, 0,
                      len(locals_), 0, 0, b"\0" * 6)
    return raw + struct.pack(f"<{len(locals_)}I", *locals_) + \
        struct.pack(f"<{len(size_table)}H", *size_table)


def run_checker(checker, dec, autogen_text, database=None):
    with tempfile.TemporaryDirectory() as tmp:
        autogen = Path(tmp, "AutoGen.h")
        autogen.write_text(autogen_text)
        args = [sys.executable, checker, dec, str(autogen)]
        if database is not None:
            Path(tmp, "db.raw").write_bytes(database)
            args.append(str(Path(tmp, "db.raw")))
        return subprocess.run(args, capture_output=True, text=True, timeout=60)


def main(checker, dec, autogen=None, database=None):
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(Path(checker).parent))
    import CheckTokenNumbers as check
    declared = check.declared_tokens(Path(dec).read_text())
    expect("the declaration lists the module's 14 tokens",
           sorted(n for n, _, _ in declared.values()) ==
           [5, 12, 14, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27], str(declared))
    by_number = {number: name for name, (number, _, _) in declared.items()}
    byte10, field, digest = by_number[19], by_number[16], by_number[26]

    if autogen and Path(autogen).is_file() and Path(database).is_file():
        good_autogen, good_db = Path(autogen).read_text(), Path(database).read_bytes()
        source = "the platform build's"
    else:
        good_autogen, good_db = written_autogen(declared), written_database(declared)
        source = "written"
    print(f"generated files: {source}")

    r = run_checker(checker, dec, good_autogen, good_db)
    expect(f"{source} numbering passes", r.returncode == 0 and r.stderr == "", r.stderr)

    # One fault at a time: (what, AutoGen.h text, database, names the message must hold).
    moved = re.sub(rf"^(#define _PCD_TOKEN_{byte10}\s+)19U", r"\g<1>18U", good_autogen, flags=re.M)
    swapped = re.sub(rf"^(#define _PCD_TOKEN_{field}\s+)16U", r"\g<1>17U", good_autogen, flags=re.M)
    swapped = re.sub(rf"^(#define _PCD_TOKEN_{by_number[17]}\s+)17U", r"\g<1>16U", swapped, flags=re.M)
    retyped = re.sub(rf"_PCD_GET_MODE_8_{byte10}\b", f"_PCD_GET_MODE_32_{byte10}", good_autogen)
    missing = "\n".join(l for l in good_autogen.splitlines() if digest not in l) + "\n"
    # The digest token's maximum size in the database: 31 bytes, not 32.
    sizes = check.database_tokens(good_db)
    short_digest = written_database(declared, {26: 31}) if source == "written" else None
    if short_digest is None:
        raw = bytearray(good_db)
        header = check.DATABASE_HEADER.unpack_from(raw)
        pointers_before = sum(1 for n in range(1, 26) if sizes[n][0] == 0)
        struct.pack_into("<H", raw, header[10] + 4 * pointers_before, 31)
        short_digest = bytes(raw)
    cases = [
        ("token 19 moved to 18", moved, good_db, [byte10, "token 18", "token 19"]),
        ("tokens 16 and 17 swapped", swapped, good_db, [field, by_number[17]]),
        ("token 19 read as UINT32", retyped, good_db, [byte10, "32", "UINT8"]),
        ("the digest token unnumbered", missing, good_db, [digest, "no token number"]),
        ("the digest token 31 bytes", good_autogen, short_digest, [digest, "31", "32"]),
    ]
    for what, text, db, names in cases:
        r = run_checker(checker, dec, text, db)
        expect(f"{what}: refused naming {names}",
               r.returncode == 1 and all(n in r.stderr for n in names), r.stderr)
    # The faults not involved are not reported: one line for one fault.
    r = run_checker(checker, dec, moved, good_db)
    expect("one fault, one line", len(r.stderr.strip().splitlines()) == 1, r.stderr)

    for what, db in [("a truncated database", good_db[:40]),
                     ("a database whose token table runs past its end", good_db[:100])]:
        r = run_checker(checker, dec, good_autogen, db)
        expect(f"{what}: exit 2 naming the file", r.returncode == 2 and "db.raw" in r.stderr,
               r.stderr)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
