#!/usr/bin/python3
"""Coverage of the real image by the scenario table.

Runs every scenario of the table on the emulated target with `--coverage`,
merges what ran, and checks it: every line of the module's own source
(SecurityConfigPei/, PeiAccess/) that has code in the image must have run,
unless its only code is the out-of-line copy of a function that every caller
inlined. With a host tracefile (gcov, `make coverage`), each line the host
build took and the image did not is listed with why. Prints the instructions
of the SHA-256 objects that ran, by function. Exit 1 when a line is missing.
"""

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

MODULE_DIRS = ("SecurityConfigPei/", "PeiAccess/")

# Functions of the module's image-only runtime that nothing calls, and why.
NEVER_CALLED = {
    "OPENSSL_cpuid_setup": "the SHA-256 objects link against it but never call it",
}


def scenario_files(folder):
    return sorted(p for p in Path(folder).glob("*.json") if not p.name.endswith(".expected.json"))


def read_lcov(path, root, functions=None):
    """{(relative file, line): hit} from an lcov tracefile; with `functions`,
    also {(file, first line): name} of its functions."""
    lines, current = {}, None
    for text in Path(path).read_text().splitlines():
        if text.startswith("SF:"):
            name = text[3:]
            current = name[len(root) + 1 :] if root and name.startswith(root + "/") else name
        elif text.startswith("DA:") and current is not None:
            number, count = text[3:].split(",")[:2]
            key = (current, int(number))
            lines[key] = lines.get(key, False) or int(count) > 0
        elif text.startswith("FN:") and current is not None and functions is not None:
            number, name = text[3:].split(",", 1)
            functions[(current, int(number))] = name
    return lines


def in_module(key):
    return key[0].startswith(MODULE_DIRS)


def run_table(secpei, scenarios, out, skip):
    """Per scenario: its lines and its instructions by function."""
    runs = {}
    for scenario in scenario_files(scenarios):
        if scenario.stem in skip:
            continue
        info = Path(out, scenario.stem + ".info")
        result = subprocess.run(
            [secpei, "run", str(scenario), "--coverage", str(info)],
            capture_output=True, text=True, timeout=120,
        )
        if result.returncode > 1 or not info.exists():
            raise SystemExit(f"image coverage: {scenario.name}: exit {result.returncode}: {result.stderr}")
        runs[scenario.stem] = (info, json.loads(Path(str(info) + ".functions.json").read_text()))
    return runs


def merge(runs, root):
    """The table's lines, the lines explained as not run, the instructions by function."""
    lines, explained, functions, starts = {}, None, {}, {}
    for info, extra in runs.values():
        for key, hit in read_lcov(info, root, starts).items():
            lines[key] = lines.get(key, False) or hit
        these = {(e["file"], e["line"]): e["why"] for e in extra["inlined_away"]}
        explained = these if explained is None else {k: v for k, v in explained.items() if k in these}
        for f in extra["functions"]:
            entry = functions.setdefault(f["symbol"], {**f, "run": {}, "jumps": {}})
            entry["run"].update({address: size for address, size in f["run"]})
            for way, addresses in f.get("conditional_jumps", {}).items():
                if way != "count":
                    entry["jumps"].setdefault(way, set()).update(addresses)
    explained = explained or {}
    for key, symbol in starts.items():
        name = functions.get(symbol, {}).get("name", symbol)
        if name in NEVER_CALLED and not functions.get(symbol, {}).get("run"):
            explained[key] = f"{name}: {NEVER_CALLED[name]}"
    return lines, explained, functions


def missing_lines(lines, explained):
    """Module lines with code in the image that did not run, unexplained."""
    return sorted(k for k, hit in lines.items() if in_module(k) and not hit and k not in explained)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--scenarios", required=True)
    parser.add_argument("--root", required=True, help="the source tree the image was built from")
    parser.add_argument("--out", help="folder for the tracefiles (default: a temporary one)")
    parser.add_argument("--host-lcov", help="the host build's tracefile, to compare with")
    parser.add_argument("--without", action="append", default=[], help="leave this scenario out")
    parser.add_argument("--merged", help="write the merged tracefile here (for genhtml)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="secpei-image-coverage-") as scratch:
        out = Path(args.out or scratch)
        out.mkdir(parents=True, exist_ok=True)
        runs = run_table(args.secpei, args.scenarios, out, set(args.without))
        lines, explained, functions = merge(runs, args.root)
        if args.merged:
            command = ["lcov", "--quiet", "--rc", "lcov_branch_coverage=1",
                       "--output-file", args.merged]
            for info, _ in runs.values():
                command += ["--add-tracefile", str(info)]
            subprocess.run(command, check=True, capture_output=True)

    module = {k: hit for k, hit in lines.items() if in_module(k)}
    taken = sum(module.values())
    missing = missing_lines(lines, explained)
    inlined = sorted(k for k, hit in module.items() if not hit and k in explained)
    print(f"image: {len(runs)} scenarios; module lines with code in the image: {len(module)}, "
          f"run: {taken}, not run and explained: {len(inlined)}, "
          f"not run otherwise: {len(missing)}")
    for key in inlined:
        print(f"  explained  {key[0]}:{key[1]}: {explained[key]}")
    for key in missing:
        print(f"  MISSING  {key[0]}:{key[1]}")

    if args.host_lcov:
        host = {k: hit for k, hit in read_lcov(args.host_lcov, args.root).items() if in_module(k)}
        host_taken = {k for k, hit in host.items() if hit}
        print(f"host build: module lines {len(host)}, taken {len(host_taken)}")
        for key in sorted(host_taken):
            if module.get(key):
                continue
            why = (explained.get(key) if key in module
                   else "no code of its own in the image (folded into the lines around it)")
            print(f"  host only  {key[0]}:{key[1]}: {why or 'NOT EXPLAINED'}")
            if key in module and key not in explained:
                missing.append(key)
        host_files = {k[0] for k in host}
        image_only = sorted(k for k in module if module[k] and k not in host)
        for key in image_only:
            why = ("a line gcov gives no count of its own (a function's opening or closing line)"
                   if key[0] in host_files else "a file compiled only into the image")
            print(f"  image only {key[0]}:{key[1]}: {why}")

    print("SHA-256 objects, instructions that ran, by function:")
    for f in sorted(functions.values(), key=lambda f: int(f["begin"], 16)):
        if f["source"]:
            continue
        ran = len(f["run"])
        ran_bytes = sum(f["run"].values())
        count = f.get("conditional_jumps", {}).get("count", 0)
        jumps = {way: len(f["jumps"].get(way, ())) for way in ("reached", "taken", "fell_through")}
        print(f"  {f['name']:<28} {ran:>5} instructions, {ran_bytes:>5} of {f['bytes']:>5} bytes, "
              f"{count} conditional jumps: {jumps['reached']} ran, {jumps['taken']} taken, "
              f"{jumps['fell_through']} fell through")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
