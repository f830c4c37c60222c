#!/usr/bin/env python3
"""The model follows the real core: the probe PEIM's observations (each a
SetPtr of four little-endian words: step and three values) under the real
PEI core (with OVMF's own variable service over a real store) and in the
emulated environment over the model are the same list.

    probe_test.py SECPEI PROBE_IMAGE PROBE_FIRMWARE SCENARIO

Where the model once answered otherwise than the core, the step that shows
it and the code of EDK II it follows (MdeModulePkg, read at
edk2-stable202508; the run under Debian's OVMF, edk2-stable202211, shows the
same wherever the core itself answers):
- 12, a descriptor with both notify-type bits: one call, inside the install
  (PeiNotifyPpi / InternalPeiNotifyPpi, Core/Pei/Ppi/Ppi.c, puts it on the
  callback list alone);
- 13 (from the dispatch callback 3), a dispatch notification registered
  inside a callback: called for the A installed before it
  (ProcessDispatchNotifyList, Ppi.c, its first loop);
- 14, descriptors changed after registration: seen as they are now
  (PeiLocatePpi and ProcessNotify, Ppi.c, read GUID, interface and notify
  function through the pointers they kept);
- 15, AllocatePool until the pool is exhausted: EFI_OUT_OF_RESOURCES with
  the pointer set to NULL, and a request over 0xFFF0 bytes with the pointer
  left alone (PeiAllocatePool, Core/Pei/Memory/MemoryServices.c, after
  PeiCreateHob fails). Under the core the scenario's 1 MiB pool runs out
  first, so there the harness's pool stands in for the HOB space, held to
  that rule as read, not as seen;
- 11 with "PrZ", GetVariable of a variable of no data with no buffer:
  EFI_INVALID_PARAMETER, nothing written (PeiGetVariable,
  Universal/Variable/Pei/Variable.c), answered by OVMF's own variable PEIM.

Exits 77 (skipped) with the reason where QEMU, OVMF or the probe's firmware
is missing.
"""

import itertools
import json
import struct
import subprocess
import sys
from pathlib import Path

SKIPPED = 77


def observations(secpei, *args):
    r = subprocess.run([secpei, "run", *args, "--json"], capture_output=True, text=True,
                       timeout=120)
    try:
        report = json.loads(r.stdout)
    except json.JSONDecodeError:
        return r, None
    seen = []
    for w in report["writes"]:
        value = bytes.fromhex(w["value"]) if w["op"] == "SetPtr" else b""
        fields = struct.unpack("<4I", value) if len(value) == 16 else (w["op"], w["value"])
        seen.append((w["phase"],) + tuple(fields))
    return r, (seen, report["violations"])


def main(secpei, probe, firmware, scenario):
    if not Path(firmware).is_file():
        print(f"skipped: {firmware} was not assembled (OVMF missing)")
        return SKIPPED
    # OVMF's own variable service reads the scenario's store from flash.
    real_run, real = observations(secpei, scenario, "--target", "ovmf", "--firmware", firmware,
                                  "--real-variable-store")
    if real_run.returncode == 2:
        print(f"skipped: {real_run.stderr.strip()}")
        return SKIPPED
    model_run, model = observations(secpei, scenario, "--target", "emulated", "--image", probe,
                                    "--run-defective")
    failures = []
    for name, r, got in [("real core", real_run, real), ("model", model_run, model)]:
        if got is None or got[1] or r.returncode != 0:
            failures.append(f"{name}: exit {r.returncode}\n{r.stdout[:2000]}\n{r.stderr}")
    if not failures:
        step = {1: "notify list", 2: "install two", 3: "notify on installed", 4: "locate",
                5: "bad install list", 6: "null list", 7: "bad notify list", 8: "allocate",
                9: "announce", 10: "nested", 11: "GetVariable", 12: "both notify bits",
                14: "changed descriptors", 15: "pool exhausted", 0xC0: "callback",
                0xC1: "changed notify function", 0xC8: "inside a callback"}
        for a, b in itertools.zip_longest(real[0], model[0]):
            if a != b:
                what = step.get((a or b)[1], "?")
                failures.append(f"{what}: real core {a}, model {b}")
        if len(real[0]) < 30:
            failures.append(f"the probe made only {len(real[0])} observations")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
