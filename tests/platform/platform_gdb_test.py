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

import json
import re
import shlex
import shutil
import socket
import subprocess
import sys
from pathlib import Path

AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]
SKIPPED = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(secpei, scenarios):
    if not shutil.which("gdb-multiarch"):
        print("skipped: gdb-multiarch is not installed")
        return SKIPPED
    probe = subprocess.run([secpei, "run", "--target", "platform", "--json"], capture_output=True,
                           text=True, timeout=60)
    if probe.returncode == 2:
        print(f"skipped: {probe.stderr.strip()}")
        return SKIPPED

    run = subprocess.Popen([secpei, "run", "--target", "platform", "--json", "--gdb",
                            str(free_port()), "--timeout", "60"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    out = ""
    try:
        command = None
        for line in run.stderr:
            if line.strip().startswith("gdb-multiarch"):
                command = shlex.split(line)
                break
        if command is None:
            print(f"no gdb command printed; exit {run.wait(timeout=30)}", file=sys.stderr)
            return 1
        # The printed line ends in `continue`; batch mode adds what to read there.
        gdb = subprocess.run(command[:1] + ["-batch"] + command[1:] +
                             ["-ex", "print/x $pc", "-ex", "bt"],
                             capture_output=True, text=True, timeout=60)
        out = gdb.stdout + gdb.stderr
        stdout, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()

    failures = []
    stopped = "Breakpoint 1, SecurityConfigPeiEntry (" in out
    in_place = re.search(r"^\$1 = 0xfffb7[0-9a-f]{3}$", out, re.M) is not None
    core_frame = re.search(r"^#\d+\s+.*\bPeiDispatcher \(.*\) at \S*Dispatcher\.c:\d+$", out,
                           re.M) is not None
    if not (stopped and in_place and core_frame):
        failures.append(f"gdb did not stop in the entry point in flash with the core's "
                        f"dispatcher, file and line, in the backtrace:\n{out}")
    expected = json.loads(Path(scenarios, "default.expected.json").read_text())
    try:
        report = json.loads(stdout)
        agreed = {k: report[k] for k in AGREED} == expected and report["violations"] == []
    except (json.JSONDecodeError, KeyError):
        agreed = False
    if run.returncode != 0 or not agreed:
        failures.append(f"the run under gdb: exit {run.returncode}\n{stdout[:2000]}\n{stderr}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
