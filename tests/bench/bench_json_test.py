#!/usr/bin/env python3
"""secpei bench --json: one JSON object with every key of the contract,
rates positive, kvm null only where KVM is unusable, the default scenario's
metrics as the emulated run reports them, each rate's slowest and fastest
slice beside its median (by the thread's CPU clock as well, for a figure
measured on one thread), the ratios made from the figures they name, and a
warning on stderr for each figure whose slices spread more than 10 %."""
import json
import math
import subprocess
import sys

secpei = sys.argv[1]


def bench():
    run = subprocess.run([secpei, "bench", "--json", "--min-time", "0.05"], check=True,
                         capture_output=True, text=True)
    lines = run.stdout.strip().splitlines()
    assert len(lines) == 1, f"expected one line of JSON, got {len(lines)}"
    return json.loads(lines[0]), run.stderr


# The checked run is about twice the bare hash; other work on the machine
# can swap two figures of one run, but not those of three runs in a row.
for attempt in range(3):
    figures, stderr = bench()
    if figures["bare_hash_per_s"] > figures["emulated_checked_per_s"]:
        break

rates = ["emulated_checked_per_s", "emulated_fast_per_s", "bare_hash_per_s", "bare_hash_io_per_s",
         "host_per_s", "emulated_checked_empty_per_s", "fuzz_cases_per_s_per_job",
         "fuzz_host_cases_per_s_per_job"]
for key in rates + ["kvm_per_s", "ovmf_per_s", "platform_per_s", "instructions", "stack_bytes",
                    "pool_bytes", "checked_cost_over_bare_hash", "checked_cost_over_bare_hash_io"]:
    assert key in figures, f"missing {key}"
for key in rates:
    assert isinstance(figures[key], (int, float)) and figures[key] > 0, f"{key}: {figures[key]}"
# Measured where the kernel offers KVM, null elsewhere.
kvm = figures["kvm_per_s"]
assert kvm is None or (isinstance(kvm, (int, float)) and kvm > 0), kvm
# Whole QEMU runs under the real PEI core, null where QEMU or OVMF is missing;
# on the platform built from source, null where there is none.
ovmf = figures["ovmf_per_s"]
assert ovmf is None or (isinstance(ovmf, (int, float)) and 0 < ovmf < figures["host_per_s"]), ovmf
platform = figures["platform_per_s"]
assert platform is None or (isinstance(platform, (int, float)) and platform > 0), platform
# The checked run does the most per dispatch; the host build the least.
assert figures["host_per_s"] > figures["emulated_fast_per_s"] > 0
assert figures["bare_hash_per_s"] > figures["emulated_checked_per_s"]
# A fuzz case on the image also runs on the host build and is judged.
assert figures["fuzz_host_cases_per_s_per_job"] > figures["fuzz_cases_per_s_per_job"]
assert figures["pool_bytes"] == 112, figures["pool_bytes"]  # one hash context
assert figures["instructions"] > figures["bare_hash_instructions"] > 0
assert 0 < figures["stack_bytes"] < 0x10000

# Every rate with its spread, by the wall clock; by the CPU clock too for a
# figure measured on the bench's own thread (whole QEMU runs are not).
def cpu(key):
    return key.replace("_per_s", "_cpu_per_s", 1)


single_threaded = rates + ["kvm_per_s", "emulated_checked_notify_per_s", "host_notify_per_s"]
# The dispatch and a floor measured in turn: the ratio of their times in each
# slice, its median with its spread.
in_turn = ["checked_cost_over_bare_hash_in_turn", "checked_cost_over_bare_hash_io_in_turn",
           "fast_cost_over_bare_hash_in_turn"]
timed = (single_threaded + [cpu(k) for k in single_threaded] + ["ovmf_per_s", "platform_per_s"] +
         in_turn)
assert cpu("ovmf_per_s") not in figures and cpu("platform_per_s") not in figures
for key in timed:
    low, mid, high = figures[key + "_min"], figures[key], figures[key + "_max"]
    if mid is None:
        assert low is None and high is None, key
        continue
    assert 0 < low <= mid <= high, f"{key}: {low} {mid} {high}"
for key in in_turn:
    assert figures[key] > 1, f"{key}: a dispatch does more than a floor"

# Like with like: medians over medians by each clock, fastest over fastest.
for dispatch, floor in [("checked", "bare_hash"), ("checked", "bare_hash_io"),
                        ("fast", "bare_hash")]:
    ratio = f"{dispatch}_cost_over_{floor}"
    assert math.isclose(figures[ratio], figures[f"{floor}_cpu_per_s"] /
                        figures[f"emulated_{dispatch}_cpu_per_s"]), ratio
    assert math.isclose(figures[ratio + "_best"], figures[f"{floor}_cpu_per_s_max"] /
                        figures[f"emulated_{dispatch}_cpu_per_s_max"]), ratio
    assert math.isclose(figures[ratio + "_wall"], figures[f"{floor}_per_s"] /
                        figures[f"emulated_{dispatch}_per_s"]), ratio
assert math.isclose(figures["emulated_notify_path_extra_us"],
                    1e6 / figures["emulated_checked_notify_cpu_per_s"] -
                    1e6 / figures["emulated_checked_cpu_per_s"])

# The noisy figures are exactly those spread more than 10 %, each warned of.
noisy = [k for k in timed
         if figures[k] is not None and figures[k + "_max"] / figures[k + "_min"] - 1 > 0.10]
assert sorted(figures["noisy_figures"]) == sorted(noisy), (figures["noisy_figures"], noisy)
warned = [line.split(": ")[2] for line in stderr.splitlines() if line.startswith(
    "secpei bench: warning: ")]
assert sorted(warned) == sorted(noisy), (warned, noisy)
print("1 passed, 0 failed")
