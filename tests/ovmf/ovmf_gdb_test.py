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

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from gdb_session import SKIPPED, finish, report_failure, run_under_gdb, skip_reason  # noqa: E402

PEI_SERVICES_SIGNATURE = 0x5652455320494550  # "PEI SERV"


def main(secpei, scenarios):
    reason = skip_reason(secpei, "ovmf")
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    out, returncode, stdout, stderr = run_under_gdb(
        secpei, "ovmf", [], ["-ex", "print/x (*PeiServices)->Hdr.Signature",
                             "-ex", "print $pc == (unsigned)&SecurityConfigPeiEntry"])
    if out is None:
        print(f"no gdb command printed; exit {returncode}", file=sys.stderr)
        return 1

    failures = []
    stopped = "Breakpoint 1, SecurityConfigPeiEntry (" in out
    signature = f"= {PEI_SERVICES_SIGNATURE:#x}" in out
    at_entry = "$2 = true" in out
    if not (stopped and signature and at_entry):
        failures.append(f"gdb did not stop in the entry point with the services table at hand:"
                        f"\n{out}")
    failure = report_failure(returncode, stdout, stderr, scenarios)
    if failure:
        failures.append(failure)
    return finish(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
