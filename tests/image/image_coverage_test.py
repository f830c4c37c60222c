#!/usr/bin/python3
"""Image coverage of the scenario table, on the emulated target.

Every line of SecurityConfigPei/ and PeiAccess/ that has code in the image
runs in some scenario of the table, unless the coverage itself explains why
not (its only code is the out-of-line copy of a function every caller
inlined; a runtime function nothing calls). The check can fail: leaving out
the rows that alone run the least-run line leaves that line missing (no line
is run by one row alone today, so one row is never enough). A short fuzzing
campaign with --coverage reaches every such line as well."""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import image_coverage  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--scenarios", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory(prefix="secpei-image-coverage-") as out:
        runs = image_coverage.run_table(args.secpei, args.scenarios, out, set())
        per_run = {name: image_coverage.read_lcov(info, args.root) for name, (info, _) in runs.items()}
        lines, explained, _ = image_coverage.merge(runs, args.root)
        campaign = Path(out, "campaign.info")
        fuzzed = subprocess.run(
            [args.secpei, "fuzz", "--iterations", "3000", "--seed", "5", "--jobs", "2",
             "--coverage", str(campaign), "--findings", str(Path(out, "findings"))],
            capture_output=True, text=True, timeout=300)
        if fuzzed.returncode != 0 or not campaign.exists():
            failures.append(f"fuzz --coverage: exit {fuzzed.returncode}: {fuzzed.stderr}")
        else:
            fuzz_lines = image_coverage.read_lcov(campaign, args.root)
            unrun = image_coverage.missing_lines(fuzz_lines, explained)
            if unrun:
                failures.append(f"the fuzzing campaign leaves module lines unrun: {unrun}")
        # What --coverage cannot honour is refused: exit 2, one line.
        for why, command in [
            ("host target", ["run", "--target", "host", "--coverage", str(Path(out, "x.info"))]),
            ("unwritable file", ["run", "--coverage", "/nonexistent-folder/x.info"]),
            ("host campaign", ["fuzz", "--target", "host", "--iterations", "1",
                               "--coverage", str(Path(out, "x.info"))]),
        ]:
            r = subprocess.run([args.secpei, *command], capture_output=True, text=True, timeout=60)
            if r.returncode != 2 or len(r.stderr.splitlines()) != 1 or "coverage" not in r.stderr:
                failures.append(f"--coverage, {why}: exit {r.returncode}, stderr {r.stderr!r}")

    missing = image_coverage.missing_lines(lines, explained)
    if missing:
        failures.append(f"the table leaves module lines of the image unrun: {missing}")
    module_lines = [k for k in lines if image_coverage.in_module(k)]
    if len(module_lines) < 50:
        failures.append(f"only {len(module_lines)} module lines in the image's line tables")
    if any(k in explained for k, hit in lines.items() if hit):
        failures.append("a line that ran is explained as not run")

    takers = {}
    for name, run in per_run.items():
        for key, hit in run.items():
            if hit and image_coverage.in_module(key):
                takers.setdefault(key, set()).add(name)
    rarest, rows = min(takers.items(), key=lambda item: (len(item[1]), item[0]))
    rest = {}
    for name, run in per_run.items():
        if name not in rows:
            for key, hit in run.items():
                rest[key] = rest.get(key, False) or hit
    lost = image_coverage.missing_lines(rest, explained)
    print(f"{rarest[0]}:{rarest[1]} runs only in {sorted(rows)}; without them "
          f"{len(lost)} module lines are unrun")
    if rarest not in lost:
        failures.append(f"leaving out {sorted(rows)} does not leave {rarest} unrun")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
