#!/usr/bin/env python3
"""`secpei run` through the real binary: exit codes, the one-line refusal
naming file and key, and the report keys of the command-line contract.

    run_command_test.py SECPEI SCENARIO_DIR
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

CONTRACT_KEYS = ["status", "writes", "tokens", "announced", "notify_registered"]


def run(secpei, *args):
    return subprocess.run([secpei, "run", *args], capture_output=True, text=True, timeout=60)


def main(secpei, scenarios):
    failures = []

    def check(what, ok, result):
        if not ok:
            failures.append(f"{what}: exit {result.returncode}\n"
                            f"stdout: {result.stdout[:2000]}\nstderr: {result.stderr}")

    with tempfile.TemporaryDirectory() as tmp:
        bad = Path(tmp, "typo.json")
        bad.write_text('{"flag_word": 4, "pool_byte": 100}\n')
        garbage = Path(tmp, "garbage.json")
        garbage.write_bytes(b"\x7fELF\x01\x01\x01\x00" * 64)

        refusals = [
            ("unknown key", [str(bad)], [str(bad), "pool_byte"]),
            ("binary garbage", [str(garbage)], [str(garbage), "line 1"]),
            ("missing file", [str(Path(tmp, "absent.json"))], ["absent.json"]),
        ]
        for what, args, named in refusals:
            r = run(secpei, *args, "--target", "host", "--json")
            lines = r.stderr.splitlines()
            check(what, r.returncode == 2 and r.stdout == "" and len(lines) == 1
                  and all(n in lines[0] for n in named), r)

    # The embedded default is the default row's file, byte for byte.
    r = subprocess.run([secpei, "scenario", "--default"], capture_output=True, text=True,
                       timeout=60)
    check("scenario --default", r.returncode == 0
          and r.stdout == Path(scenarios, "default.json").read_text(), r)

    r = run(secpei, "--target", "host", "--load-base", "0x100000")
    check("image option on the host target", r.returncode == 2 and "--load-base" in r.stderr, r)

    # The embedded default and the default row agree, and the report carries
    # the contract's keys (no metrics or violations on the host target).
    r = run(secpei, "--target", "host", "--json")
    expected = json.loads(Path(scenarios, "default.expected.json").read_text())
    try:
        report = json.loads(r.stdout)
    except json.JSONDecodeError:
        report = None
    check("default --json", r.returncode == 0 and report is not None
          and list(report) == CONTRACT_KEYS
          and {k: report[k] for k in CONTRACT_KEYS} == expected, r)

    r = run(secpei, str(Path(scenarios, "hash_source_after.json")), "--target", "host", "--trace")
    check("text with trace", r.returncode == 0 and "NotifyPpi(" in r.stdout
          and "notification on the hash source registered: yes" in r.stdout, r)

    # With no --target the real image runs in emulation, and the report adds
    # what only an image target measures.
    r = run(secpei, "--json")
    try:
        report = json.loads(r.stdout)
    except json.JSONDecodeError:
        report = None
    check("default target --json", r.returncode == 0 and report is not None
          and list(report) == CONTRACT_KEYS + ["metrics", "violations"]
          and {k: report[k] for k in CONTRACT_KEYS} == expected
          and report["metrics"]["pool_bytes"] == 112 and report["violations"] == [], r)

    r = run(secpei, "--load-base", "0x100000")
    check("load base in the platform's RAM", r.returncode == 2 and r.stdout == ""
          and "0x100000" in r.stderr and len(r.stderr.splitlines()) == 1, r)
    with tempfile.TemporaryDirectory() as tmp:
        broken = Path(tmp, "broken.efi")
        broken.write_bytes(b"MZ" + bytes(100))
        r = run(secpei, "--image", str(broken))
        check("broken image", r.returncode == 2 and str(broken) in r.stderr, r)

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
