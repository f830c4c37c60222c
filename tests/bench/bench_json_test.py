#!/usr/bin/env python3
"""secpei bench --json: one JSON object with every key of the contract,
rates positive, kvm null only where KVM is unusable, and the default
scenario's metrics as the emulated run reports them."""
import json
import math
import subprocess
import sys

secpei = sys.argv[1]


def bench():
    out = subprocess.run([secpei, "bench", "--json", "--min-time", "0.05"], check=True,
                         capture_output=True, text=True).stdout
    lines = out.strip().splitlines()
    assert len(lines) == 1, f"expected one line of JSON, got {len(lines)}"
    return json.loads(lines[0])


# The checked run is about twice the bare hash; other work on the machine
# can swap two figures of one run, but not those of three runs in a row.
for attempt in range(3):
    figures = bench()
    if figures["bare_hash_per_s"] > figures["emulated_checked_per_s"]:
        break

rates = ["emulated_checked_per_s", "emulated_fast_per_s", "bare_hash_per_s", "host_per_s",
         "emulated_checked_empty_per_s", "fuzz_cases_per_s_per_job", "fuzz_host_cases_per_s_per_job"]
for key in rates + ["kvm_per_s", "ovmf_per_s", "instructions", "stack_bytes", "pool_bytes",
                    "checked_cost_over_bare_hash"]:
    assert key in figures, f"missing {key}"
for key in rates:
    assert isinstance(figures[key], (int, float)) and figures[key] > 0, f"{key}: {figures[key]}"
# Measured where the kernel offers KVM, null elsewhere.
kvm = figures["kvm_per_s"]
assert kvm is None or (isinstance(kvm, (int, float)) and kvm > 0), kvm
# Whole QEMU runs under the real PEI core, null where QEMU or OVMF is missing.
ovmf = figures["ovmf_per_s"]
assert ovmf is None or (isinstance(ovmf, (int, float)) and 0 < ovmf < figures["host_per_s"]), ovmf
# The checked run does the most per dispatch; the host build the least.
assert figures["host_per_s"] > figures["emulated_fast_per_s"] > 0
assert figures["bare_hash_per_s"] > figures["emulated_checked_per_s"]
assert math.isclose(figures["checked_cost_over_bare_hash"],
                    figures["bare_hash_per_s"] / figures["emulated_checked_per_s"])
# A fuzz case on the image also runs on the host build and is judged.
assert figures["fuzz_host_cases_per_s_per_job"] > figures["fuzz_cases_per_s_per_job"]
assert figures["pool_bytes"] == 112, figures["pool_bytes"]  # one hash context
assert figures["instructions"] > figures["bare_hash_instructions"] > 0
assert 0 < figures["stack_bytes"] < 0x10000
print("1 passed, 0 failed")
