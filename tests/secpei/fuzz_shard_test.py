#!/usr/bin/env python3
"""`secpei fuzz --shard K/N` through the real binary: a bad value is refused
with exit 2 and one line naming it; the shards of a campaign run as many
cases as the whole campaign, and the shard is named in the summary.

    fuzz_shard_test.py SECPEI
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from secpei_result import refused  # noqa: E402


def fuzz(secpei, findings, *args):
    return subprocess.run([secpei, "fuzz", "--target", "host", "--iterations", "1001",
                           "--seed", "3", "--findings", findings, *args],
                          capture_output=True, text=True, timeout=120)


def cases_run(result):
    m = re.search(r"^fuzz: (\d+) cases on host .*, seed 3(, shard \d+/\d+)?, 0 findings$",
                  result.stderr, re.M)
    return (int(m.group(1)), m.group(2)) if m else None


def main(secpei):
    failures = []

    def check(what, ok, result):
        if not ok:
            failures.append(f"{what}: exit {result.returncode}\n"
                            f"stdout: {result.stdout[:2000]}\nstderr: {result.stderr}")

    with tempfile.TemporaryDirectory() as findings:
        for bad in ["0/2", "3/2", "1/0", "0/0", "", "2", "1/2/3", "-1/2", "1/ 2", "x/2",
                    "99999999999999999999/1"]:
            r = fuzz(secpei, findings, "--shard", bad)
            check(f"--shard '{bad}'", refused(r, f"--shard '{bad}'"), r)

        whole = fuzz(secpei, findings)
        check("whole campaign", whole.returncode == 0 and cases_run(whole) == (1001, None), whole)
        for n, want in [(1, [1001]), (2, [501, 500]), (3, [334, 334, 333])]:
            for k in range(1, n + 1):
                r = fuzz(secpei, findings, "--shard", f"{k}/{n}", "--jobs", "2")
                named = f", shard {k}/{n}" if n > 1 else None
                check(f"shard {k}/{n}", r.returncode == 0
                      and cases_run(r) == (want[k - 1], named), r)

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
