#!/usr/bin/env python3
"""The module's service calls, traced on every target that runs the image:
the emulated target's own engine, KVM, the real PEI core of OVMF behind the
harness (with the harness's store and with OVMF's own variable service), and
the platform built from EDK II source.

    service_trace_test.py SECPEI SCENARIO_DIR

For each row of the table below, every target's trace (JSON and text) holds
the same service calls in the same order with the same decoded fields: the
service, the phase, each argument as the trace reads it (GUIDs by name,
CHAR16 names, sizes in and out, the buffers filled, descriptor lists, the
interfaces located), the status or value, and the caller as function+offset
(file:line). What only one engine decides is left out of the comparison:
guest addresses (where an interface, a pool block or a call lies), and the
notes an engine adds between the calls (flash reads, calls into the image).

Targets this machine cannot run (no /dev/kvm, no QEMU or firmware, the
platform not built) are skipped, each saying why; with none beside the
emulated one the test is skipped (77).
"""

import json
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from secpei_result import refused, report_of  # noqa: E402

SKIPPED = 77
REFERENCE = "emulated"
# Each target with the options it is run with; the real core also with the
# variables in OVMF's own store, read by its own variable service.
OTHERS = {
    "kvm": ["--target", "kvm"],
    "ovmf": ["--target", "ovmf"],
    "ovmf --real-variable-store": ["--target", "ovmf", "--real-variable-store"],
    "platform": ["--target", "platform"],
}

# The rows, and why each is here.
ROWS = {
    "default": "every service the module calls, at entry",
    "hash_source_after": "the digest published from the notification, in the notify phase",
    "hash_source_two_instances_after": "one notification per instance of the late source",
    "config_larger_than_139_bytes": "GetVariable refused (buffer too small): a size left, no data",
    "register_absent": "a LocatePpi that finds nothing: its outputs not filled",
    "short_variables": "variables shorter than the offsets the module reads",
    "null_interfaces": "a callback the registration itself fires: its calls after NotifyPpi's",
    "pool_too_small": "AllocatePool refused: no block handed out",
}

# Rows a target refuses, with the key it names: a real platform has no
# service installed without an interface, and a heap larger than the pool.
INEXPRESSIBLE = {
    "platform": {"null_interfaces": "null_interfaces", "pool_too_small": "pool_bytes"},
}

HEX = re.compile(r"^0x[0-9a-f]+$")
# Where a JSON trace holds an address an engine chose: a code location's,
# an output pointer's cell and what was stored in it, a descriptor's
# interface.
ADDRESS_KEYS = {"address", "at", "out", "ppi"}


def engine_free(value, addresses, key=None):
    """`value` with every guest address replaced, each one also collected."""
    if isinstance(value, dict):
        return {k: engine_free(v, addresses, k) for k, v in value.items()}
    if isinstance(value, list):
        return [engine_free(v, addresses, key) for v in value]
    if isinstance(value, str) and HEX.match(value) and key in ADDRESS_KEYS:
        addresses.add(value)
        return "<address>"
    return value


def service_events(report):
    """The service calls of a JSON report's trace, engine-only fields aside,
    and the guest addresses they held."""
    addresses = set()
    events = [engine_free(r, addresses) for r in report.get("trace", [])
              if r.get("kind") == "service"]
    return events, addresses


SERVICE_LINE = re.compile(
    r"^  (entry|notify) +(InstallPpi|LocatePpi|NotifyPpi|AllocatePool|GetVariable|Set8|SetPtr|"
    r"SetBool|ReadRegister)\(")


def service_lines(text, addresses):
    """The service-call lines of a text trace, the run's guest addresses
    (as its JSON trace names them) replaced."""
    lines = []
    for line in text.splitlines():
        if not SERVICE_LINE.match(line):
            continue
        for address in sorted(addresses, key=len, reverse=True):
            line = re.sub(re.escape(address) + r"\b", "<address>", line)
        lines.append(line)
    return lines


def run(secpei, target, scenario, *args):
    options = OTHERS.get(target, ["--target", target])
    return subprocess.run([secpei, "run", str(scenario), *options, "--trace", *args],
                          capture_output=True, text=True, timeout=120)


def traced(secpei, target, scenario):
    """(events, text lines), or the reason the target cannot run here."""
    as_json = run(secpei, target, scenario, "--json")
    if refused(as_json):
        return as_json.stderr.strip()
    report = report_of(as_json)
    if as_json.returncode != 0 or report is None or report["violations"]:
        raise AssertionError(f"{target} {scenario.name}: exit {as_json.returncode}, "
                             f"violations {report and report['violations']}, "
                             f"stderr {as_json.stderr}")
    events, addresses = service_events(report)
    as_text = run(secpei, target, scenario)
    if as_text.returncode != 0:
        raise AssertionError(f"{target} {scenario.name} (text): exit {as_text.returncode}, "
                             f"stderr {as_text.stderr}")
    return events, service_lines(as_text.stdout, addresses)


def first_difference(want, got):
    for i, (a, b) in enumerate(zip(want, got)):
        if a != b:
            return f"call {i + 1}: {REFERENCE} has\n    {a}\n  this target has\n    {b}"
    return f"{len(want)} calls on {REFERENCE}, {len(got)} on this target"


def main(secpei, scenario_dir):
    failures = []
    unavailable = {}
    compared = 0
    for row, why in ROWS.items():
        scenario = Path(scenario_dir, f"{row}.json")
        want_events, want_lines = traced(secpei, REFERENCE, scenario)
        # Every call decoded: a trace of bare numbers would agree trivially.
        if not want_events or any(not e["args"] or "caller" not in e for e in want_events):
            failures.append(f"{row}: the {REFERENCE} trace is not decoded: {want_events[:1]}")
        if len(want_lines) != len(want_events):
            failures.append(f"{row}: {len(want_events)} calls in the {REFERENCE} JSON trace, "
                            f"{len(want_lines)} in its text")
        for target in OTHERS:
            if target in unavailable:
                continue
            got = traced(secpei, target, scenario)
            if isinstance(got, str):
                if row in INEXPRESSIBLE.get(target, {}):
                    if INEXPRESSIBLE[target][row] not in got:
                        failures.append(f"{row} on {target}: refused, but not for its key: {got}")
                    continue
                unavailable[target] = got
                continue
            compared += 1
            events, lines = got
            if events != want_events:
                failures.append(f"{row} ({why}) on {target}, JSON: "
                                f"{first_difference(want_events, events)}")
            if lines != want_lines:
                failures.append(f"{row} ({why}) on {target}, text: "
                                f"{first_difference(want_lines, lines)}")
    for target, reason in unavailable.items():
        print(f"{target} skipped: {reason}")
    print(f"{compared} traces compared with {REFERENCE}'s on "
          f"{', '.join(t for t in OTHERS if t not in unavailable) or 'no other target'}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    return 0 if compared else SKIPPED


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
