#!/usr/bin/python3
"""The image's lcov tracefile against what the run itself shows.

For rows of the scenario table, `secpei run --coverage` is compared with the
same run's instruction trace (--trace-level 2) and with objdump's reading of
the debug companion:
- a function counts as run (FNDA above 0) exactly when the trace shows an
  instruction of it, out of line or inlined into another;
- every conditional jump objdump finds in the module's functions has its
  two branch records, and on each line the jumps that ran, were taken and
  fell through are those the trace's next instruction says."""

import argparse
import json
import re
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

ROWS = ["default", "hash_source_after", "variable_service_absent", "flag_021c_bits_2_3_4_9",
        "pool_too_small"]
FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")


def conditional(mnemonic):
    return (mnemonic.startswith("j") and mnemonic not in ("jmp", "jmpl", "ljmp")) or \
        mnemonic.startswith("loop")


def objdump_jumps(elf):
    """{address: (function symbol, target)} of every conditional jump."""
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-M", "intel", str(elf)],
                          capture_output=True, text=True, check=True).stdout
    jumps, function = {}, None
    for line in text.splitlines():
        if m := FUNCTION.match(line):
            function = m.group(2)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s+(?:0x)?([0-9a-f]+)", line)
        if m and conditional(m.group(2)):
            jumps[int(m.group(1), 16)] = (function, int(m.group(3), 16))
    return jumps


def read_info(path, root):
    fnda, branches = {}, defaultdict(list)
    current = None
    for line in Path(path).read_text().splitlines():
        if line.startswith("SF:"):
            current = line[3:].removeprefix(root + "/")
        elif line.startswith("FNDA:"):
            count, name = line[5:].split(",", 1)
            fnda[name] = int(count)
        elif line.startswith("BRDA:"):
            number, block, branch, taken = line[5:].split(",")
            branches[(current, int(number))].append((int(block), int(branch), taken))
    return fnda, branches


def check_row(secpei, scenario, root, jumps, scratch):
    failures = []
    info = Path(scratch, scenario.stem + ".info")
    r = subprocess.run([secpei, "run", str(scenario), "--coverage", str(info), "--trace-level",
                        "2", "--json"], capture_output=True, text=True, timeout=120)
    if r.returncode > 1 or not info.exists():
        return [f"{scenario.stem}: exit {r.returncode}: {r.stderr}"]
    trace = [t for t in json.loads(r.stdout)["trace"] if t["kind"] == "instruction"]
    functions = json.loads(Path(str(info) + ".functions.json").read_text())["functions"]
    display = {f["symbol"]: f["name"] for f in functions}
    fnda, branches = read_info(info, root)

    seen = {t["function"] for t in trace} | {t["in"] for t in trace if t.get("in")}
    counted = {display.get(name, name) for name, count in fnda.items() if count > 0}
    listed = {display.get(name, name) for name in fnda}
    if counted != seen & listed:
        failures.append(f"{scenario.stem}: functions counted as run {sorted(counted)}, "
                        f"the trace shows {sorted(seen & listed)}")

    # What the trace says of each jump that ran, by its line.
    ran, taken, fell = defaultdict(set), defaultdict(set), defaultdict(set)
    for here, after in zip(trace, trace[1:] + [None]):
        address = int(here["address"], 16)
        if address not in jumps or not here.get("file"):
            continue
        key = (here["file"], here["line"])
        ran[key].add(address)
        if after is not None and int(after["address"], 16) == jumps[address][1]:
            taken[key].add(address)
        elif after is not None:
            fell[key].add(address)
    for key in set(branches) | set(ran):
        records = branches.get(key, [])
        reached = {b for b, _, t in records if t != "-"}
        got = (len(reached), sum(1 for _, br, t in records if br == 0 and t not in ("-", "0")),
               sum(1 for _, br, t in records if br == 1 and t not in ("-", "0")))
        want = (len(ran[key]), len(taken[key]), len(fell[key]))
        if got != want:
            failures.append(f"{scenario.stem}: {key[0]}:{key[1]}: jumps reached, taken, fell "
                            f"through {got} in lcov, {want} in the trace")
    module = set(fnda)
    in_module = [a for a, (function, _) in jumps.items() if function in module]
    recorded = sum(len(v) for v in branches.values())
    if recorded != 2 * len(in_module):
        failures.append(f"{scenario.stem}: {recorded} branch records for {len(in_module)} "
                        "conditional jumps in the module's functions")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--scenarios", required=True)
    parser.add_argument("--debug-elf", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    jumps = objdump_jumps(args.debug_elf)
    failures = []
    with tempfile.TemporaryDirectory(prefix="secpei-image-lcov-") as scratch:
        for row in ROWS:
            failures += check_row(args.secpei, Path(args.scenarios, row + ".json"), args.root,
                                  jumps, scratch)
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
