#!/usr/bin/python3
"""The build's deliverables against facts written here: the DEPEX bytes from
the two service GUIDs, the description's identity, files, usages, tokens
(against the scenario oracle's token table, an independent copy) and
dependency source; the packaging and `make dist` giving the same bytes twice;
the bundle's SHA256SUMS checked with hashlib."""

import argparse
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import uuid

failures = []

VARIABLE_PPI = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PCD_PPI = "06E81C58-4AD7-44BC-8390-F10265F72480"
KINDS = {"u8": ("UINT8", None), "bool": ("BOOLEAN", None)}


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def sections(inf):
    """[Section] -> its lines, comments kept."""
    out, current = {}, None
    for line in inf.splitlines():
        m = re.match(r"^\[(.+)\]\s*$", line)
        if m:
            current = m.group(1)
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def check_description(build, oracle):
    inf = read(os.path.join(build, "SecurityConfigPei.inf"), "r")
    ffs = read(os.path.join(build, "SecurityConfigPei.ffs"))
    parts = sections(inf)
    defines = dict(re.match(r"\s*(\w+)\s*=\s*(\S+)", l).groups()
                   for l in parts["Defines"] if re.match(r"\s*\w+\s*=", l))
    check(defines.get("FILE_GUID") == str(uuid.UUID(bytes_le=ffs[:16])).upper(),
          "FILE_GUID is the FFS file's name")
    check(defines.get("MODULE_TYPE") == "PEIM" and defines.get("BASE_NAME") == "SecurityConfigPei"
          and defines.get("INF_VERSION") == "0x00010005", f"[Defines] {defines}")
    entry = defines.get("ENTRY_POINT")
    check(entry and re.search(rf"\b{entry}\b", read(os.path.join(build, "SecurityConfigPei.map"), "r")),
          f"ENTRY_POINT {entry} is a symbol of the link")
    binaries = [l.split("|") for l in (x.strip() for x in parts["Binaries.IA32"]) if l and not l.startswith("#")]
    check(sorted(b[0] for b in binaries) == ["PE32", "PEI_DEPEX", "UI"], f"[Binaries.IA32] {binaries}")
    for kind, name, *_ in binaries:
        check(os.path.isfile(os.path.join(build, name)), f"{kind} names {name}, which the build wrote")
    check(read(os.path.join(build, "SecurityConfigPei.ui")) == b"SecurityConfigPei", "the UI file holds the name")

    usage, ppis, pending = {}, [], []
    for line in parts["Ppis"]:
        line = line.strip()
        if line.startswith("##"):
            pending.append(line[2:].strip())
        elif line and not line.startswith("#"):
            name, _, comment = line.partition("##")
            name = name.strip()
            usage[name] = pending + ([comment.strip()] if comment.strip() else [])
            pending = []
    check(usage == {"gEfiPeiReadOnlyVariable2PpiGuid": ["CONSUMES"], "gPcdPpiGuid": ["CONSUMES"],
                    "gRegisterReadPpiGuid": ["SOMETIMES_CONSUMES"],
                    "gHashSourcePpiGuid": ["SOMETIMES_CONSUMES", "NOTIFY"],
                    "gSecurityConfigPublishedPpiGuid": ["PRODUCES"]}, f"[Ppis] usages {usage}")
    depex = [l.strip() for l in parts["Depex"] if l.strip() and not l.strip().startswith("#")]
    check(depex == ["gEfiPeiReadOnlyVariable2PpiGuid AND gPcdPpiGuid"], f"[Depex] {depex}")

    documented = {}
    for line in inf.splitlines():
        m = re.match(r"#\s+(\d+)\s+(UINT8|BOOLEAN|VOID\*)\s+(.*)", line)
        if m:
            size = re.match(r"(\d+) bytes", m.group(3))
            documented[int(m.group(1))] = (m.group(2), int(size.group(1)) if size else None)
    expected = {token: KINDS[kind] if isinstance(kind, str) else ("VOID*", kind[1])
                for token, kind in oracle.TOKEN_KINDS.items()}
    check(documented == expected, f"the tokens documented {documented} are the platform's {expected}")


def check_declaration(build, oracle):
    """The package declaration: each PCD's number (in its name), type and size
    (its default's) are the token the module writes, and the description's
    [Pcd] names exactly those PCDs, in a package it lists."""
    dec = read(os.path.join(build, "SecurityConfigPei.dec"), "r")
    inf_parts = sections(read(os.path.join(build, "SecurityConfigPei.inf"), "r"))
    declared = {}
    for line in sections(dec)["PcdsDynamic"]:
        m = re.match(r"\s*(\w+)\.(PcdToken(\d\d)\w+)\|([^|]+)\|(UINT8|BOOLEAN|VOID\*)\|0x([0-9A-F]{8})\s*$",
                     line)
        if m:
            size = len(m.group(4).split(",")) if m.group(5) == "VOID*" else None
            declared[int(m.group(3))] = (m.group(2), m.group(5), size, int(m.group(6), 16))
        elif line.strip() and not line.strip().startswith("#"):
            check(False, f"an unexpected line in [PcdsDynamic]: {line!r}")
    expected = {token: KINDS[kind] if isinstance(kind, str) else ("VOID*", kind[1])
                for token, kind in oracle.TOKEN_KINDS.items()}
    check({n: (t, s) for n, (_, t, s, _) in declared.items()} == expected,
          f"the declared PCDs {declared} are the tokens the module writes {expected}")
    check(all(n == token for n, (*_, token) in declared.items()),
          "each PCD's DEC token value is its number")
    listed = sorted(l.split("##")[0].strip() for l in inf_parts["Pcd"]
                    if l.strip() and not l.strip().startswith("#"))
    check(listed == sorted(f"gBoardSecurityConfigTokenSpaceGuid.{name}" for name, *_ in declared.values()),
          f"[Pcd] lists the declared PCDs: {listed}")
    packages = [l.strip() for l in inf_parts["Packages"] if l.strip() and not l.strip().startswith("#")]
    check("SecurityConfigPei/SecurityConfigPei.dec" in packages, f"[Packages] {packages}")
    for guid in ("gRegisterReadPpiGuid", "gHashSourcePpiGuid", "gSecurityConfigPublishedPpiGuid"):
        m = re.search(rf"^\s*{guid}\s*=\s*(\{{.*\}})\s*$", dec, re.M)
        check(m is not None, f"the declaration gives {guid} a value")


def check_depex(build):
    want = (b"\x02" + uuid.UUID(VARIABLE_PPI).bytes_le + b"\x02" + uuid.UUID(PCD_PPI).bytes_le
            + b"\x03\x08")
    check(read(os.path.join(build, "SecurityConfigPei.depex")) == want,
          "the DEPEX is PUSH variable PPI, PUSH PCD PPI, AND, END")


def check_packaging_reproducible(build, package, template, work):
    dec_template = template.replace(".inf.in", ".dec.in")
    for run in ("a", "b"):
        out = os.path.join(work, run)
        os.mkdir(out)
        subprocess.run([package, os.path.join(build, "SecurityConfigPei.efi"), template, dec_template,
                        out], check=True)
    for ext in ("ffs", "depex", "ui", "inf", "dec"):
        name = f"SecurityConfigPei.{ext}"
        same = read(os.path.join(work, "a", name)) == read(os.path.join(work, "b", name)) \
            == read(os.path.join(build, name))
        check(same, f"{name}: the same bytes on every packaging of the image")


def check_dist(build, dist, work):
    bundles = []
    for run in ("da", "db"):
        out = os.path.join(work, run)
        os.mkdir(out)
        made = subprocess.run(["bash", dist, build, out], check=True, capture_output=True, text=True)
        bundles.append(read(made.stdout.strip()))
    check(bundles[0] == bundles[1], "make dist gives the same bytes twice")
    with tarfile.open(fileobj=io.BytesIO(bundles[0])) as tar:
        members = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    names = sorted(os.path.basename(n) for n in members)
    wanted = ["INTEGRATION.md", "SHA256SUMS", "SecurityConfigPei.dec", "SecurityConfigPei.depex",
              "SecurityConfigPei.efi", "SecurityConfigPei.ffs", "SecurityConfigPei.inf",
              "SecurityConfigPei.ui", "SecurityConfigPei.debug", "SecurityConfigPei.debug.elf",
              "SecurityConfigPei.map"]
    check(names == sorted(wanted), f"the bundle holds {names}")
    files = {os.path.basename(n): data for n, data in members.items()}
    for name in wanted:
        if name not in ("INTEGRATION.md", "SHA256SUMS"):
            check(files.get(name) == read(os.path.join(build, name)), f"the bundle's {name} is the build's")
    sums = {}
    for line in files.get("SHA256SUMS", b"").decode().splitlines():
        digest, name = line.split(maxsplit=1)
        sums[name.lstrip("*")] = digest
    check(sums == {n: hashlib.sha256(d).hexdigest() for n, d in files.items() if n != "SHA256SUMS"},
          "SHA256SUMS holds every other file's digest")
    check(files.get("INTEGRATION.md", b"").startswith(b"## Putting the module into a platform\n"),
          "INTEGRATION.md is the README's integration section")
    # What it names are the bundle's own files, not paths of a build tree.
    integration = files.get("INTEGRATION.md", b"").decode()
    named = set(re.findall(r"\bSecurityConfigPei\.[a-z][a-z.]*[a-z]", integration))
    check(named and named <= set(files), f"INTEGRATION.md names {sorted(named - set(files))}, "
                                         "which the bundle does not hold")
    check(not re.search(r"(?<![\w-])build/", integration),
          f"INTEGRATION.md names build paths: {re.findall(r'[`]?[^ `]*build/[^ `]*', integration)}")
    check_gdb_reads(files)


def check_gdb_reads(files):
    """gdb on the bundle's ELF debug copy, alone in a folder, places the entry
    point at its source line (the PE companion made it report an internal
    error); skipped where gdb-multiarch is missing."""
    gdb = shutil.which("gdb-multiarch")
    if gdb is None or "SecurityConfigPei.debug.elf" not in files:
        return
    with tempfile.TemporaryDirectory(prefix="bundle-gdb-") as folder:
        elf = os.path.join(folder, "SecurityConfigPei.debug.elf")
        with open(elf, "wb") as f:
            f.write(files["SecurityConfigPei.debug.elf"])
        r = subprocess.run([gdb, "-nx", "-batch", "-ex", "info line SecurityConfigPeiEntry", elf],
                           capture_output=True, text=True, timeout=60)
        said = r.stdout + r.stderr
        check(r.returncode == 0 and "Internal error" not in said and
              re.search(r'Line \d+ of "SecurityConfigPei/SecurityConfigPeiEntry.cpp"', said),
              f"gdb on the bundled debug copy: {said.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--package", required=True, help="the scp_package tool")
    parser.add_argument("--template", required=True)
    parser.add_argument("--dist", required=True, help="scripts/dist.sh")
    parser.add_argument("--scenarios", required=True, help="tests/scenarios, for the oracle")
    args = parser.parse_args()
    sys.path.insert(0, args.scenarios)
    import oracle
    work = tempfile.mkdtemp(prefix="deliverables_")
    try:
        check_depex(args.build)
        check_description(args.build, oracle)
        check_declaration(args.build, oracle)
        check_packaging_reproducible(args.build, args.package, args.template, work)
        check_dist(args.build, args.dist, work)
    finally:
        shutil.rmtree(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("the deliverables are what they should be")
    return 0


if __name__ == "__main__":
    sys.exit(main())
