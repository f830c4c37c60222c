#!/usr/bin/env python3
"""`secpei run --trace` read as a firmware engineer reads it.

For the default platform and the late hash source, on the emulated target:
every service call names its service and status; every GUID it passes is
named (the names below are an independent copy of Include/'s constants);
every variable name is text; every caller is a function of the module with
its file and line. Relocated (--load-base) and on KVM, where usable, the
same call records, addresses aside. The text trace shows each caller's
source line.

    trace_test.py SECPEI SCENARIO_DIR
"""

import json
import re
import subprocess
import sys
from pathlib import Path

GUIDS = {
    "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4": "EFI_PEI_READ_ONLY_VARIABLE2_PPI",
    "06E81C58-4AD7-44BC-8390-F10265F72480": "PCD_PPI",
    "615BE403-B01E-4BFA-A157-ECA22907573A": "REGISTER_READ_PPI",
    "ED7C9CE9-5912-4807-EC90-2218BC7BFC6C": "HASH_SOURCE_PPI",
    "18DF1DFE-6321-4722-A3E1-A946711D55CE": "SECURITY_CONFIG_PUBLISHED_PPI",
    "A2C1808F-0D4F-4CC9-A619-D1E641D39D49": "SECURITY_CONFIG_VARIABLE",
    "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65": "VBC_VARIABLE",
}
VARIABLES = {"VexmarSecurityConfig", "VBC"}
MODULE = ("SecurityConfigPei/", "PeiAccess/")

# scenario -> services its trace must show, and callbacks by function name
CASES = {
    "default.json": ({"LocatePpi", "GetVariable", "Set8", "SetBool", "SetPtr", "ReadRegister",
                      "AllocatePool", "InstallPpi"}, set()),
    "hash_source_after.json": ({"LocatePpi", "GetVariable", "Set8", "SetBool", "SetPtr",
                                "ReadRegister", "AllocatePool", "InstallPpi", "NotifyPpi"},
                               {"HashSourceNotify"}),
}


def run(secpei, *args):
    return subprocess.run([secpei, "run", *args], capture_output=True, text=True, timeout=120)


def guids_in(value):
    if isinstance(value, dict):
        if "guid" in value and isinstance(value["guid"], str):
            yield value
        for v in value.values():
            yield from guids_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from guids_in(v)


def without_addresses(value):
    if isinstance(value, dict):
        return {k: without_addresses(v) for k, v in value.items() if k not in ("address", "at", "out")}
    if isinstance(value, list):
        return [without_addresses(v) for v in value]
    if isinstance(value, str) and value.startswith("0x"):
        return "address"
    return value


def check_records(name, records, services, callbacks, failures):
    calls = [r for r in records if r["kind"] == "service"]
    seen = {c["service"] for c in calls}
    if seen != services:
        failures.append(f"{name}: services {sorted(seen)}, wanted {sorted(services)}")
    for c in calls:
        where = f"{name}: {c['service']}"
        if not re.fullmatch(r"EFI_[A-Z_]+", str(c.get("status", "EFI_SUCCESS"))):
            failures.append(f"{where}: status {c.get('status')} has no name")
        for g in guids_in(c["args"]):
            if g.get("name") != GUIDS.get(g["guid"]):
                failures.append(f"{where}: GUID {g['guid']} named {g.get('name')}")
        if c["service"] == "GetVariable" and c["args"]["name"] not in VARIABLES:
            failures.append(f"{where}: variable name {c['args']['name']!r}")
        if "services" in c["args"] and c["args"]["services"] != "PeiServices":
            failures.append(f"{where}: services {c['args']['services']}")
        caller = c.get("caller", {})
        if not caller.get("function") or not str(caller.get("file", "")).startswith(MODULE) \
                or not caller.get("line"):
            failures.append(f"{where}: caller {caller} is not a line of the module")
    called_back = {r["function"].get("function") for r in records if r["kind"] == "callback"}
    if called_back != callbacks:
        failures.append(f"{name}: callbacks {called_back}, wanted {callbacks}")
    return calls


def main(secpei, scenarios):
    failures = []
    kvm_ok = None
    for scenario, (services, callbacks) in CASES.items():
        path = str(Path(scenarios, scenario))
        r = run(secpei, path, "--trace", "--json")
        if r.returncode != 0:
            failures.append(f"{scenario}: exit {r.returncode}: {r.stderr}")
            continue
        calls = check_records(scenario, json.loads(r.stdout)["trace"], services, callbacks, failures)

        text = run(secpei, path, "--trace").stdout
        for line in text.splitlines():
            if re.search(r"\b(LocatePpi|GetVariable|Set8|SetBool|SetPtr)\(", line) and \
                    not re.search(r" from \S+.* \((SecurityConfigPei|PeiAccess)/[^:]+:\d+\)$", line):
                failures.append(f"{scenario}: text line without its caller's line: {line}")

        moved = run(secpei, path, "--trace", "--json", "--load-base", "0x00400000")
        moved_calls = [x for x in json.loads(moved.stdout)["trace"] if x["kind"] == "service"]
        if without_addresses(moved_calls) != without_addresses(calls):
            failures.append(f"{scenario}: relocated, the call records differ")

        k = run(secpei, path, "--trace", "--json", "--target", "kvm")
        if k.returncode == 2 and "/dev/kvm" in k.stderr:
            kvm_ok = False
            continue
        kvm_ok = True
        kvm_calls = [x for x in json.loads(k.stdout)["trace"] if x["kind"] == "service"]
        if without_addresses(kvm_calls) != without_addresses(calls):
            failures.append(f"{scenario}: kvm's call records differ from the emulated ones")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    if kvm_ok is False:
        print("kvm: /dev/kvm is not usable here; its half was skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
