#!/usr/bin/env python3
"""A fuzz campaign on a target this machine may lack (kvm, ovmf), skipped
(exit 77, which ctest reports as skipped) only where `secpei run --target
TARGET` refuses the target itself, in one line that names it. Otherwise the
campaign's own exit code stands, 2 included: a broken invocation must fail,
not pass for a skip.

    target_campaign.py TARGET SECPEI FUZZ-ARGUMENTS...
"""

import subprocess
import sys

SKIPPED = 77


def main(target, secpei, fuzz_args):
    probe = subprocess.run([secpei, "run", "--target", target, "--json"], capture_output=True,
                           text=True, timeout=120)
    lines = probe.stderr.splitlines()
    if probe.returncode == 2 and len(lines) == 1 and f"--target {target}:" in lines[0]:
        print(f"skipped: {lines[0]}")
        return SKIPPED
    return subprocess.run([secpei, "fuzz", "--target", target, *fuzz_args]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
