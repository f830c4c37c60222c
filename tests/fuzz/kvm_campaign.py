#!/usr/bin/env python3
"""A fuzz campaign on the KVM target, skipped (exit 77, which ctest reports
as skipped) only where `secpei run --target kvm` refuses this machine's
/dev/kvm. Otherwise the campaign's own exit code stands, 2 included: a broken
invocation must fail, not pass for a skip.

    kvm_campaign.py SECPEI FUZZ-ARGUMENTS...
"""

import subprocess
import sys

SKIPPED = 77


def main(secpei, fuzz_args):
    probe = subprocess.run([secpei, "run", "--target", "kvm", "--json"], capture_output=True,
                           text=True, timeout=120)
    lines = probe.stderr.splitlines()
    if probe.returncode == 2 and len(lines) == 1 and "/dev/kvm" in lines[0]:
        print(f"skipped: {lines[0]}")
        return SKIPPED
    return subprocess.run([secpei, "fuzz", "--target", "kvm", *fuzz_args]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
