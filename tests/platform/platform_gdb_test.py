#!/usr/bin/env python3
"""`secpei run --target platform --gdb PORT`: QEMU waits on its gdb stub, and
the printed command line gets gdb-multiarch (in batch mode) to a breakpoint
on SecurityConfigPeiEntry, executing in place at its link address, where
`bt` runs on into the real core's dispatcher with its source file and line.
Detached, the run goes on to the default row's expected report.

    platform_gdb_test.py SECPEI SCENARIO_DIR

Exits 77 (skipped) with the reason where gdb-multiarch, QEMU or the
platform is missing.
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from gdb_session import SKIPPED, finish, report_failure, run_under_gdb, skip_reason  # noqa: E402


def main(secpei, scenarios):
    reason = skip_reason(secpei, "platform")
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    out, returncode, stdout, stderr = run_under_gdb(
        secpei, "platform", ["--timeout", "60"], ["-ex", "print/x $pc", "-ex", "bt"])
    if out is None:
        print(f"no gdb command printed; exit {returncode}", file=sys.stderr)
        return 1

    failures = []
    stopped = "Breakpoint 1, SecurityConfigPeiEntry (" in out
    in_place = re.search(r"^\$1 = 0xfffb7[0-9a-f]{3}$", out, re.M) is not None
    core_frame = re.search(r"^#\d+\s+.*\bPeiDispatcher \(.*\) at \S*Dispatcher\.c:\d+$", out,
                           re.M) is not None
    if not (stopped and in_place and core_frame):
        failures.append(f"gdb did not stop in the entry point in flash with the core's "
                        f"dispatcher, file and line, in the backtrace:\n{out}")
    failure = report_failure(returncode, stdout, stderr, scenarios)
    if failure:
        failures.append(failure)
    return finish(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
