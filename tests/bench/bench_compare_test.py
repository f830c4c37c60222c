#!/usr/bin/env python3
"""secpei bench --compare: two identical builds run interleaved show no
difference beyond the spread, each build's figures made of every round's
slices; a baseline whose figures are far off is reported beyond it; and a
baseline that is no bench's figures is refused with exit 2 before anything
is measured."""
import json
import os
import subprocess
import sys
import tempfile

secpei = sys.argv[1]
SLICES, WHOLE_RUN_SLICES, ROUNDS = 25, 9, 2


def compare(baseline, *extra):
    run = subprocess.run([secpei, "bench", "--json", "--min-time", "0.02", "--compare", baseline,
                          *extra], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.strip().splitlines()
    assert len(lines) == 1, f"expected one line of JSON, got {len(lines)}"
    figures = json.loads(lines[0])
    figures["stderr"] = run.stderr
    return figures


def rate_keys(figures):
    return [k for k in figures if k + "_min" in figures and k + "_max" in figures]


# Bad baselines, refused before measuring (a bench run takes seconds; these
# must not).
with tempfile.TemporaryDirectory() as tmp:
    cases = {
        "missing.json": None,
        "malformed.json": '{"emulated_checked_per_s": ',
        "array.json": "[1, 2]",
        "empty.json": "{}",
        "wrong_type.json": '{"emulated_checked_per_s": "fast"}',
        "wrong_spread.json": '{"emulated_checked_per_s": 1, "emulated_checked_per_s_min": [1]}',
    }
    for name, text in cases.items():
        path = os.path.join(tmp, name)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        run = subprocess.run([secpei, "bench", "--compare", path], capture_output=True,
                             text=True, timeout=5)
        assert run.returncode == 2, (name, run.returncode, run.stderr)
        assert run.stdout == "" and path in run.stderr, (name, run.stderr)
        assert len(run.stderr.strip().splitlines()) == 1, (name, run.stderr)

    # Two identical builds, interleaved in one run.
    both = compare(secpei, "--rounds", str(ROUNDS), "--slices")
    baseline = both["baseline"]
    differences = both["compare"]
    for figures in (both, baseline):
        for name, clocks in figures["slices"].items():
            want = ROUNDS * (WHOLE_RUN_SLICES if name in ("ovmf", "platform") else SLICES)
            assert len(clocks["wall"]) == want, (name, len(clocks["wall"]), both["stderr"])
    keys = rate_keys(both)
    assert "emulated_checked_cpu_per_s" in keys and "bare_hash_io_per_s" in keys
    for key in keys:
        if both[key] is None or baseline[key] is None:
            assert key not in differences, key
            continue
        d = differences[key]
        assert (d["this"], d["baseline"]) == (both[key], baseline[key]), key
        assert abs(d["change"] - (both[key] / baseline[key] - 1)) < 1e-9, key
        assert d["beyond_spread"] is False, (key, d)
    for key in ["instructions", "stack_bytes", "pool_bytes", "bare_hash_instructions"]:
        assert differences[key]["change"] == 0 and not differences[key]["beyond_spread"], key
    assert differences["beyond_spread"] == [], differences["beyond_spread"]

    # A baseline a thousand times faster, its slices all alike, and with an
    # instruction more: every figure differs beyond the spread.
    far = {k: v for k, v in baseline.items() if k not in ("slices", "noisy_figures")}
    for key in rate_keys(far):
        if far[key] is not None:
            far[key] = far[key + "_min"] = far[key + "_max"] = far[key] * 1000
    far["instructions"] += 1
    path = os.path.join(tmp, "far.json")
    with open(path, "w") as f:
        json.dump(far, f)
    differences = compare(path)["compare"]
    measured = [k for k in rate_keys(far) if k in differences]
    assert "emulated_checked_per_s" in measured and "host_cpu_per_s" in measured, measured
    assert sorted(differences["beyond_spread"]) == sorted(measured + ["instructions"]), \
        differences["beyond_spread"]
print("1 passed, 0 failed")
