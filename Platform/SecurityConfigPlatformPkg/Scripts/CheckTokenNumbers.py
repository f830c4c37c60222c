#!/usr/bin/env python3
"""Checks the PCD numbering a platform build generated against what
SecurityConfigPei writes: every PCD its package declaration lists must have
the token number in its name, the declared type and, for VOID*, the declared
maximum size.

    CheckTokenNumbers.py MODULE_DEC AUTOGEN_H [PEI_PCD_DATABASE]

MODULE_DEC: the bundle's SecurityConfigPei.dec. AUTOGEN_H: the AutoGen.h of a
source PEIM that lists the same PCDs (its "_PCD_TOKEN_<Name> <n>U" lines are
the numbers the build gave). PEI_PCD_DATABASE: the PCD PEIM's generated
database (OUTPUT/PEIPcdDataBase.raw), which holds each token's type and
maximum size as the real driver will check them. Exit 0 when every token
agrees, 1 naming each one that does not, 2 when an input is unreadable.
"""

import re
import struct
import sys

DECLARED = re.compile(
    r"^\s*(\w+)\.(PcdToken(\d\d)\w*)\|([^|]+)\|(UINT8|BOOLEAN|VOID\*)\|(0x[0-9A-Fa-f]+)\s*(#.*)?$")
# What AutoGen names each type's getter.
GETTER = {"UINT8": "8", "BOOLEAN": "BOOL", "VOID*": "PTR"}
# The database's datum-type field (bits 24-27) and boolean flag (bit 20).
DATUM_TYPE = {"VOID*": (0x0, False), "UINT8": (0x1, False), "BOOLEAN": (0x1, True)}
DATABASE_HEADER = struct.Struct("<16sIIQIIIIIIIIIHHH6s")


def declared_tokens(dec_text):
    """PcdName -> (number, type, maximum size or None), from the DEC."""
    tokens = {}
    section = None
    for line in dec_text.splitlines():
        header = re.match(r"^\s*\[([^\]]+)\]", line)
        if header:
            section = header.group(1).strip()
            continue
        if not section or not section.startswith("PcdsDynamic"):
            continue
        m = DECLARED.match(line)
        if m:
            kind = m.group(5)
            size = len(m.group(4).split(",")) if kind == "VOID*" else None
            tokens[m.group(2)] = (int(m.group(3)), kind, size)
    return tokens


def generated_numbers(autogen_text):
    """PcdName -> (number, getter kind) as a source module's AutoGen.h has them."""
    numbers = {m.group(1): int(m.group(2))
               for m in re.finditer(r"^#define _PCD_TOKEN_(\w+)\s+(\d+)U\s*$", autogen_text, re.M)}
    getters = {m.group(2): m.group(1)
               for m in re.finditer(r"^#define _PCD_GET_MODE_(8|16|32|64|BOOL|PTR)_(\w+)\s", autogen_text, re.M)}
    return {name: (number, getters.get(name)) for name, number in numbers.items()}


def database_tokens(raw):
    """Token number -> (datum type, boolean, maximum size or None) from a PEI
    PCD database, or a text saying why it cannot be read."""
    if len(raw) < DATABASE_HEADER.size:
        return "shorter than its header"
    fields = DATABASE_HEADER.unpack_from(raw)
    local_offset, size_offset, count = fields[6], fields[10], fields[13]
    if local_offset + 4 * count > len(raw):
        return "its token table runs past its end"
    tokens, size_index = {}, 0
    for index in range(count):
        (local,) = struct.unpack_from("<I", raw, local_offset + 4 * index)
        datum, boolean = (local >> 24) & 0xF, bool(local & (1 << 20))
        maximum = None
        if datum == 0:
            at = size_offset + 2 * size_index
            if at + 2 > len(raw):
                return "its size table runs past its end"
            (maximum,) = struct.unpack_from("<H", raw, at)
            size_index += 2
        tokens[index + 1] = (datum, boolean, maximum)
    return tokens


def check(declared, generated, database=None):
    """One line per token that is not what the module writes."""
    problems = []
    for name, (number, kind, size) in sorted(declared.items(), key=lambda item: item[1][0]):
        if name not in generated:
            problems.append(f"{name}: the build gave it no token number (is it in the platform's "
                            "database: set in the DSC and used by a module in the FDF?)")
            continue
        got, getter = generated[name]
        if got != number:
            problems.append(f"{name}: token {got} in this build, the module writes token {number}")
            continue
        if getter is not None and getter != GETTER[kind]:
            problems.append(f"{name}: token {number} is read as {getter} here, the module writes {kind}")
        if database is None:
            continue
        if number not in database:
            problems.append(f"{name}: token {number} is not in the PCD database")
            continue
        datum, boolean, maximum = database[number]
        if (datum, boolean) != DATUM_TYPE[kind]:
            problems.append(f"{name}: token {number} has datum type {datum:#x}"
                            f"{' (boolean)' if boolean else ''} in the PCD database, the module "
                            f"writes {kind}")
        elif kind == "VOID*" and maximum != size:
            problems.append(f"{name}: token {number} holds at most {maximum} bytes in the PCD "
                            f"database, the module writes {size}")
    return problems


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            declared = declared_tokens(f.read())
        with open(argv[2], encoding="utf-8", errors="replace") as f:
            generated = generated_numbers(f.read())
        database = None
        if len(argv) == 4:
            with open(argv[3], "rb") as f:
                database = database_tokens(f.read())
    except OSError as e:
        print(f"CheckTokenNumbers: {e}", file=sys.stderr)
        return 2
    if not declared:
        print(f"CheckTokenNumbers: {argv[1]}: no PcdTokenNN PCDs declared", file=sys.stderr)
        return 2
    if isinstance(database, str):
        print(f"CheckTokenNumbers: {argv[3]}: {database}", file=sys.stderr)
        return 2
    problems = check(declared, generated, database)
    for problem in problems:
        print(f"CheckTokenNumbers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
