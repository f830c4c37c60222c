#!/usr/bin/env python3
"""`secpei run --target kvm` through the real binary: the report agrees with
the host build's, instructions appear only when counted, and a machine whose
/dev/kvm cannot be used gets exit 2 and a message that says so.

    kvm_run_test.py SECPEI SCENARIO_DIR

Exits 77 (skipped) where this machine's /dev/kvm is unusable, after checking
that refusal.
"""

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from secpei_result import refused  # noqa: E402

AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]
SKIPPED = 77


def run(secpei, *args, wrap=()):
    return subprocess.run([*wrap, secpei, "run", *args], capture_output=True, text=True,
                          timeout=120)


def main(secpei, scenarios):
    # The table's own lister, beside the table.
    sys.path.insert(0, str(scenarios))
    from oracle import expected_path, scenario_files

    failures = []

    def check(what, ok, r):
        if not ok:
            failures.append(f"{what}: exit {r.returncode}\nstdout: {r.stdout[:2000]}\n"
                            f"stderr: {r.stderr}")

    # A device node that is not KVM, in a mount namespace of its own.
    hidden = run(secpei, "--target", "kvm", "--json",
                 wrap=("unshare", "--mount", "sh", "-c",
                       'mount --bind /dev/null /dev/kvm && exec "$0" "$@"'))
    if "unshare" not in hidden.stderr and "mount" not in hidden.stderr:
        check("/dev/kvm that is not KVM", refused(hidden, "/dev/kvm"), hidden)

    first = run(secpei, "--target", "kvm", "--json")
    if refused(first, "/dev/kvm"):
        print(f"skipped: {first.stderr.strip()}")
        return 1 if failures else SKIPPED

    for scenario in scenario_files(scenarios):
        r = run(secpei, str(scenario), "--target", "kvm", "--json")
        try:
            report = json.loads(r.stdout)
        except json.JSONDecodeError:
            check(scenario.name, False, r)
            continue
        expected = json.loads(expected_path(scenario).read_text())
        check(scenario.name, r.returncode == 0 and report["violations"] == []
              and {k: report[k] for k in AGREED} == expected
              and "instructions" not in report["metrics"]
              and report["metrics"]["stack_bytes"] > 0, r)

    r = run(secpei, "--target", "kvm", "--count-instructions", "--json")
    try:
        counted = json.loads(r.stdout)["metrics"].get("instructions")
    except (json.JSONDecodeError, KeyError):
        counted = None
    check("--count-instructions", r.returncode == 0 and isinstance(counted, int) and counted > 0, r)

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
