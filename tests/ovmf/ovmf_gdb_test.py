#!/usr/bin/env python3
"""`secpei run --target ovmf --gdb PORT`: QEMU waits on its gdb stub, the
printed command line gets gdb-multiarch (in batch mode) to a breakpoint on
SecurityConfigPeiEntry under the real core, where it reads the entry's
PeiServices argument and finds the PEI services table's signature behind it.
Detached, the run goes on to the default row's expected report.

    ovmf_gdb_test.py SECPEI SCENARIO_DIR

Exits 77 (skipped) with the reason where QEMU, OVMF, gdb-multiarch or the
firmware is missing.
"""

import json
import shlex
import shutil
import socket
import subprocess
import sys
from pathlib import Path

AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]
SKIPPED = 77
PEI_SERVICES_SIGNATURE = 0x5652455320494550  # "PEI SERV"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(secpei, scenarios):
    if not shutil.which("gdb-multiarch"):
        print("skipped: gdb-multiarch is not installed")
        return SKIPPED
    probe = subprocess.run([secpei, "run", "--target", "ovmf", "--json"], capture_output=True,
                           text=True, timeout=60)
    if probe.returncode == 2:
        print(f"skipped: {probe.stderr.strip()}")
        return SKIPPED

    run = subprocess.Popen([secpei, "run", "--target", "ovmf", "--json", "--gdb",
                            str(free_port())], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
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
                             ["-ex", "print/x (*PeiServices)->Hdr.Signature",
                              "-ex", "print $pc == (unsigned)&SecurityConfigPeiEntry"],
                             capture_output=True, text=True, timeout=60)
        out = gdb.stdout + gdb.stderr
        stopped = "Breakpoint 1, SecurityConfigPeiEntry (" in out
        signature = f"= {PEI_SERVICES_SIGNATURE:#x}" in out
        at_entry = "$2 = true" in out
        stdout, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()

    failures = []
    if not (stopped and signature and at_entry):
        failures.append(f"gdb did not stop in the entry point with the services table at hand:"
                        f"\n{out}")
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
