#!/usr/bin/python3
"""`make coverage` and `make image-coverage` run scripts/coverage.sh and
scripts/image-coverage.sh; both are run here on the tree this build made, so
a binary that moved or a tool option that no longer holds fails here rather
than in a fresh clone. (The instrumented build itself is `make coverage`'s:
too long for the test run. Without its gcov data, coverage.sh reports empty
tables and image-coverage.sh the image alone, which is what is checked.)"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    root, build = Path(args.root), Path(args.build)
    table = [p for p in (root / "tests/scenarios").glob("*.json")
             if not p.name.endswith(".expected.json")]
    failures = []

    host = run(["bash", str(root / "scripts/coverage.sh"), str(build)], root)
    expected = f"coverage: module unit tests and {len(table)} scenario files"
    if host.returncode != 0 or expected not in host.stdout:
        failures.append(f"coverage.sh: exit {host.returncode}, no '{expected}':\n"
                        f"{host.stdout[-2000:]}{host.stderr[-2000:]}")

    with tempfile.TemporaryDirectory(prefix="secpei-coverage-scripts-") as scratch:
        out = Path(scratch, "out")
        image = run(["bash", str(root / "scripts/image-coverage.sh"), str(build), str(build),
                     str(out)], root)
        if image.returncode != 0:
            failures.append(f"image-coverage.sh: exit {image.returncode}:\n"
                            f"{image.stdout[-3000:]}{image.stderr[-2000:]}")
        else:
            info = (out / "image.info").read_text()
            for record in ("SF:", "FNDA:", "DA:", "BRDA:"):
                if record not in info:
                    failures.append(f"image.info has no {record} records")
            if not (out / "html/image/index.html").exists():
                failures.append("no genhtml report of the image")
            # Branch records survive lcov's merging and extracting.
            summary = dict(re.findall(r"^image (lines|functions|branches): (.*)$", image.stdout,
                                      re.M))
            if set(summary) != {"lines", "functions", "branches"} or "no data" in summary.get(
                    "branches", "no data"):
                failures.append(f"image summary: {summary}")

    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
