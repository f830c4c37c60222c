#!/usr/bin/env python3
"""GUID names as EDK II spells them, read here from the DEC files of the
EDK II tree with tarfile and a regular expression of our own (not the
build's generator): a DEPEX naming every PPI the packages declare reads
back with the DEC's names; where two names share a value MdePkg's is shown;
the built-in list (for builds without the tree) agrees with the DECs; the
trace and `inspect` give each GUID of the module one C name; a platform's
Guid.xref adds names for files and GUIDs, and a malformed one is refused;
the names GenFds itself wrote into the Guid.xref of a DEBUG OvmfPkgIa32
(tests/fv/OvmfPkgIa32-DEBUG-Guid.xref, its workspace path cut) are the
table's, with and without that file as --guids.

    guid_names_test.py --secpei SECPEI --edk2 SOURCE|'' --builtin WellKnownGuids.inc --xref XREF
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
from firmware_bytes import ffs, section, sections  # noqa: E402

ENTRY = re.compile(r"^\s*(g\w+)\s*=\s*\{([^}]*\{[^}]*\})\s*\}", re.M)
SECTION = re.compile(r"^\s*\[([A-Za-z]+)", re.M)
PUSH, AND, END = 0x02, 0x03, 0x08
PEIM, PEI_DEPEX, RAW = 0x06, 0x1B, 0x19


def guid_from_struct(text):
    n = [int(v, 16) for v in re.findall(r"0[xX][0-9a-fA-F]+", text)]
    return uuid.UUID(fields=(n[0], n[1], n[2], n[3], n[4],
                             int.from_bytes(bytes(n[5:11]), "big")))


def dec_texts(source):
    """(package, text) of every DEC file, MdePkg first, then MdeModulePkg,
    then the others by name."""
    if os.path.isdir(source):
        files = {p.stem: p.read_text(errors="replace") for p in Path(source).glob("*/*.dec")}
    else:
        with tarfile.open(source) as tar:
            files = {Path(m.name).stem: tar.extractfile(m).read().decode(errors="replace")
                     for m in tar if m.isfile() and m.name.endswith(".dec")}
    rank = {"MdePkg": 0, "MdeModulePkg": 1}
    return sorted(files.items(), key=lambda kv: (rank.get(kv[0], 2), kv[0]))


def declared(source):
    """[(package, kind, name, guid)] in declaration order."""
    out = []
    for package, text in dec_texts(source):
        kinds = [(m.start(), m.group(1).lower()) for m in SECTION.finditer(text)]
        for m in ENTRY.finditer(text):
            kind = [k for at, k in kinds if at < m.start()][-1]
            if kind in ("guids", "ppis", "protocols"):
                out.append((package, kind, m.group(1), guid_from_struct(m.group(2))))
    return out


def depex_file(name, guids):
    """A PEIM whose DEPEX pushes every GUID (ANDed together)."""
    code = b""
    for i, g in enumerate(guids):
        code += bytes([PUSH]) + g.bytes_le + (bytes([AND]) if i else b"")
    code += bytes([END])
    body = sections(section(PEI_DEPEX, code), section(RAW, b"\0" * 4))
    return ffs(uuid.UUID(name).bytes_le, PEIM, body)


def inspect(secpei, path, *args):
    r = subprocess.run([secpei, "inspect", "--json", str(path), *args], capture_output=True,
                       text=True, timeout=60)
    return r, (json.loads(r.stdout) if r.returncode in (0, 1) and r.stdout else None)


def depex_names(report):
    words = ((report or {}).get("file") or {}).get("depex") or ""
    return [w for w in words.split() if w not in ("PUSH", "AND", "END")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--edk2", default="")
    parser.add_argument("--builtin", required=True)
    parser.add_argument("--xref", required=True,
                        help="the Guid.xref GenFds wrote for a DEBUG build of OvmfPkgIa32")
    args = parser.parse_args()
    failures = []

    builtin = [(m.group(2), guid_from_struct(m.group(1))) for m in re.finditer(
        r'^\{(\{[^}]*\{[^}]*\}\}), "(\w+)"\},$', Path(args.builtin).read_text(), re.M)]
    if args.edk2:
        entries = declared(args.edk2)
        first_name = {}
        for _, _, name, g in entries:
            first_name.setdefault(g, name)
        # Every PPI of the packages, each under the first name declared for it.
        ppis = list(dict.fromkeys(g for _, kind, _, g in entries if kind == "ppis"))
        expected = [first_name[g] for g in ppis]
        wrong_builtin = [(n, g) for n, g in builtin if first_name.get(g) != n]
        if wrong_builtin or not builtin:
            failures.append(f"built-in names that are not the DECs' first name: {wrong_builtin}")
    else:
        # Without the tree the built-in list is the table: it names its own.
        ppis = [g for _, g in builtin]
        expected = [n for n, _ in builtin]

    # EDK II's own build named these GUIDs (GenFds's cross-reference of a
    # DEBUG OvmfPkgIa32): the table must give the same C names, but where
    # EDK II gives one value several names (then any of them is right; the
    # cross-reference itself lists each such value under all its names).
    genfds = {}
    for line in Path(args.xref).read_text().splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and re.fullmatch(r"g\w+", parts[1]):
            genfds.setdefault(uuid.UUID(parts[0]), set()).add(parts[1])
    aliases = {}
    if args.edk2:
        for _, _, name, g in entries:
            aliases.setdefault(g, set()).add(name)

    with tempfile.TemporaryDirectory() as tmp:
        module_file = "A3FF317D-47C0-41B6-88CE-933EDE654F57"
        path = Path(tmp, "genfds.ffs")
        path.write_bytes(depex_file(module_file, list(genfds)))
        # Without the tree the built-in list names only some: then only the
        # cross-reference given as --guids is held to GenFds's names.
        for extra, exact in [([], False)] * bool(args.edk2) + [(["--guids", args.xref], True)]:
            _, report = inspect(args.secpei, path, *extra)
            got = depex_names(report)
            wrong = [(str(g), genfds[g], n) for g, n in zip(genfds, got)
                     if n not in genfds[g] and (exact or n not in aliases.get(g, ()))]
            if len(got) != len(genfds) or wrong:
                failures.append(f"names of GenFds's cross-reference {extra}: {len(got)} of "
                                f"{len(genfds)}, differing (guid, GenFds, ours) {wrong[:8]}")
        path = Path(tmp, "ppis.ffs")
        path.write_bytes(depex_file(module_file, ppis))
        r, report = inspect(args.secpei, path)
        got = depex_names(report)
        if got != expected:
            diff = [(e, g) for e, g in zip(expected, got) if e != g][:10]
            failures.append(f"DEPEX of {len(ppis)} PPIs: {len(got)} names, first differences "
                            f"(expected, got) {diff}; stderr {r.stderr}")

        # The trace names the module's GUIDs by Include/'s short names and
        # gives their C names; inspect names the same GUIDs the same way.
        trace = subprocess.run([args.secpei, "run", "--target", "host", "--trace", "--json"],
                               capture_output=True, text=True, timeout=60)
        traced = {}
        for record in json.loads(trace.stdout)["trace"]:
            for value in record.get("args", {}).values():
                if isinstance(value, dict) and "c_name" in value:
                    traced[value["guid"]] = value["c_name"]
        if "06E81C58-4AD7-44BC-8390-F10265F72480" not in traced:
            failures.append(f"the trace gives no C name for the PCD PPI: {traced}")
        guids = [uuid.UUID(g) for g in traced]
        path = Path(tmp, "traced.ffs")
        path.write_bytes(depex_file(module_file, guids))
        _, report = inspect(args.secpei, path)
        if depex_names(report) != list(traced.values()):
            failures.append(f"trace {traced} against inspect {depex_names(report)}")

        # A platform's Guid.xref: module files by module name, GUIDs by
        # C name, the blank line GenFds writes between them; lowercase as
        # GenFds writes a module's own GUID.
        unknown = uuid.UUID("3C2E9A5D-1B7F-4E0A-9C6D-5F8E7A1B2C3D")
        xref = Path(tmp, "Guid.xref")
        xref.write_text(f"{module_file.lower()} MyPlatformSecurityConfig\n\n"
                        f"{unknown} gMyPlatformThingPpiGuid\n"
                        "06E81C58-4AD7-44BC-8390-F10265F72480 gSomethingElseGuid\n")
        path = Path(tmp, "platform.ffs")
        path.write_bytes(depex_file("9D2A7E51-0C4B-4F3A-8E6D-1B2C3D4E5F60",
                                    [unknown, uuid.UUID("06E81C58-4AD7-44BC-8390-F10265F72480")]))
        r, report = inspect(args.secpei, path, "--guids", str(xref))
        if depex_names(report) != ["gMyPlatformThingPpiGuid", "gPcdPpiGuid"]:
            failures.append(f"--guids: DEPEX {depex_names(report)} {r.stderr}")
        r, _ = inspect(args.secpei, path)
        if str(unknown).upper() not in r.stdout:
            failures.append("without --guids the platform's GUID should read in registry form")

        # Files named by the cross-reference in a firmware image.
        ovmf = Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
        if ovmf.exists():
            xref.write_text("9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 PcdPeim\n"
                            "52C05B14-0B98-496C-BC3B-04B50211D680 PeiCore\n")
            r, report = inspect(args.secpei, ovmf, "--guids", str(xref))
            names = {}

            def walk(volumes):
                for v in volumes:
                    for f in v.get("files", []):
                        names[f["guid"]] = f.get("guid_name")
                        for s in f.get("sections", []):
                            walk(s.get("volumes", []))
                            for inner in s.get("sections", []):
                                walk(inner.get("volumes", []))
            walk((report or {}).get("volumes", []))
            if names.get("52C05B14-0B98-496C-BC3B-04B50211D680") != "PeiCore":
                failures.append(f"OVMF's PEI core not named by --guids: {r.stderr}")

        for what, text, line in [("no name", f"{unknown}\n", 1),
                                 ("not a GUID", "\n\nPcdPeim 9B3ADA4F\n", 3),
                                 ("binary", "\x7fELF\x01\x01\x01\0\n", 1)]:
            xref.write_text(text)
            r, _ = inspect(args.secpei, path, "--guids", str(xref))
            lines = r.stderr.splitlines()
            if r.returncode != 2 or r.stdout or len(lines) != 1 or str(xref) not in lines[0] \
                    or f"line {line}" not in lines[0]:
                failures.append(f"--guids {what}: exit {r.returncode}, {r.stderr!r}")

    for f in failures:
        print(f"FAIL {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
