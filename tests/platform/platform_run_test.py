#!/usr/bin/env python3
"""The scenario table on the platform built from EDK II source:

- every row a real platform can express gives its expected report and the
  emulated target's, the image run in place at 0xFFFB75C0 (not relocated),
  the tokens read back from the real PCD database;
- every row it cannot express is refused (exit 2, nothing on stdout) naming
  the key, and the key named is one the row sets;
- a row withholding the variable or PCD service: the core does not dispatch
  the module, the report names the term of the module's dependency
  expression that was not met, and the text report has no "entry point
  returned" line;
- --log keeps the core's own log, which says where it loaded the module;
  a --log that cannot be written is refused, exit 2, naming it;
- a gdb port in use is refused before anything runs, naming it.

    platform_run_test.py SECPEI SCENARIO_DIR PLATFORM_DIR

Exits 77 (skipped) with the reason where QEMU or the platform is missing.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from gdb_session import taken_port  # noqa: E402
from secpei_result import refused, remove_kept_logs, report_of  # noqa: E402

AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]
SKIPPED = 77
IMAGE_BASE = 0xFFFB75C0

# Rows a real platform cannot express, with the key the refusal names.
INEXPRESSIBLE = {
    "config_device_error": "variables[0].status",
    "config_warning_status": "variables[0].status",
    "lookup_warning": "service_status.",
    "null_interfaces": "null_interfaces: variable",
    "null_pcd_interface": "null_interfaces: pcd",
    "pool_too_small": "pool_bytes",
    "token16_write_fails_size_reduced": "pcd_fail.16",
    "token26_write_fails": "pcd_fail.26",
    "writes_forced_to_success_not_applied": "pcd_fail.",
}
# Rows that withhold a service the module's dependency expression needs,
# with the term named.
WITHHELD = {
    "variable_service_absent": "gEfiPeiReadOnlyVariable2PpiGuid",
    "pcd_service_absent": "gPcdPpiGuid",
}


def run(secpei, *args, timeout=120):
    return subprocess.run([secpei, "run", *args], capture_output=True, text=True,
                          timeout=timeout)


def main(secpei, scenarios, platform_dir):
    manifest = Path(platform_dir, "platform.json")
    for needed, why in [(shutil.which("qemu-system-i386"), "qemu-system-i386 is not installed"),
                        (manifest.is_file(), f"{manifest} is missing: the platform was not "
                                             "built (no EDK II source)")]:
        if not needed:
            print(f"skipped: {why}")
            return SKIPPED

    sys.dont_write_bytecode = True
    sys.path.insert(0, str(scenarios))
    from oracle import expected_path, scenario_files
    rows = scenario_files(scenarios)
    failures = []

    def check(what, ok, r):
        if not ok:
            failures.append(f"{what}: exit {r.returncode}\nstdout: {r.stdout[:3000]}\n"
                            f"stderr: {r.stderr}")

    listed = (set(INEXPRESSIBLE) | set(WITHHELD)) - {p.stem for p in rows}
    if listed:
        failures.append(f"rows named here that do not exist: {sorted(listed)}")

    def one(row):
        return (row, run(secpei, str(row), "--target", "platform", "--json"),
                run(secpei, str(row), "--target", "emulated", "--json"))

    with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 2)) as pool:
        results = list(pool.map(one, rows))
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp, "core.log")
            logged = run(secpei, "--target", "platform", "--log", str(log))
            withheld_text = {name: pool.submit(run, secpei, str(Path(scenarios, name + ".json")),
                                               "--target", "platform")
                             for name in WITHHELD}
            check("--log keeps the core's log of loading the module in place",
                  logged.returncode == 0 and log.is_file()
                  and re.search(r"Loading PEIM at 0x0*FFFB75C0 EntryPoint=0x0*FFFB7B40",
                                log.read_text(errors="replace"), re.I) is not None, logged)
            unwritable = Path(tmp, "no such folder", "core.log")
            r = run(secpei, "--target", "platform", "--log", str(unwritable))
            check("--log that cannot be written", refused(r, "--log", str(unwritable)), r)
        with taken_port() as port:
            r = run(secpei, "--target", "platform", "--gdb", str(port), timeout=60)
        check("--gdb on a port in use", refused(r, f"--gdb {port}", "in use"), r)

    for row, r, emulated in results:
        name = row.stem
        if name in INEXPRESSIBLE:
            key = INEXPRESSIBLE[name]
            top = re.match(r"\w+", key).group(0)
            check(f"{row.name} refused naming {key}", r.returncode == 2 and r.stdout == ""
                  and key in r.stderr and top in json.loads(row.read_text()), r)
            continue
        report = report_of(r)
        if name in WITHHELD:
            term = WITHHELD[name]
            ok = (r.returncode == 1 and report is not None and report["writes"] == []
                  and not report["announced"]
                  and any("did not dispatch" in v and term in v for v in report["violations"])
                  and [d["kind"] for d in report.get("did_not_return", [])] == ["not dispatched"])
            check(f"{row.name}: not dispatched, naming {term}", ok, r)
            remove_kept_logs(r, "platform")
            continue
        expected = json.loads(expected_path(row).read_text())
        other = report_of(emulated) or {}
        ok = (r.returncode == 0 and report is not None and report["violations"] == []
              and {k: report[k] for k in AGREED} == expected
              and {k: report[k] for k in AGREED} == {k: other.get(k) for k in AGREED}
              and report["metrics"].get("load_address") == IMAGE_BASE
              and report["metrics"].get("relocated") is False)
        check(row.name, ok, r)

    for name, future in withheld_text.items():
        r = future.result()
        check(f"{name}: the text report prints no entry point return",
              r.returncode == 1 and "entry point returned" not in r.stdout
              and "not dispatched" in r.stdout and WITHHELD[name] in r.stdout, r)
        remove_kept_logs(r, "platform")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(rows)} rows, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
