#!/usr/bin/env python3
"""`secpei run --target ovmf`: the real image dispatched by the real PEI core.

    ovmf_run_test.py SECPEI SCENARIO_DIR FIRMWARE_DIR ASSEMBLER HARNESS IMAGE PACKAGE

- every row of the scenario table gives its expected report (and the pool
  figure the emulated target measures), and again with the variables in
  OVMF's real variable store read by its own variable service;
- the unedited firmware (shipped FFS, real dependency expression) gives the
  same report, and withholding the variable service there keeps the core
  from dispatching the module at all;
- a copy of the image with one token number changed fails (the target can
  fail);
- a firmware that never reaches the harness times out, exit 1, logs kept;
  an entry point that faults ends the run at OVMF's exception dump, the same;
  one that loops for ever times out; none of these, nor a timeout too short
  for the core to reach the module, claims that the entry point returned;
- a gdb port in use is refused, exit 2, naming it;
- options the target cannot honour are refused with exit 2.

Exits 77 (skipped) with the reason where QEMU, OVMF or the firmware is missing.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from gdb_session import taken_port  # noqa: E402
from secpei_result import refused, remove_kept_logs, report_of  # noqa: E402

AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]
SKIPPED = 77
OVMF_VARS = Path("/usr/share/OVMF/OVMF32_VARS_4M.fd")
IMAGE_BASE = 0xFFFB75C0
EFI_NOT_FOUND = 0x8000000E
EFI_ABORTED = 0x80000015

# Rows the harness cannot give the module under the real core, with why.
INEXPRESSIBLE = {}
# Rows OVMF's own variable service over a real store cannot answer as the
# model does, with why; refused with exit 2 naming the key.
REAL_STORE_INEXPRESSIBLE = {
    "config_device_error": "variables[0].status: a real store forces no status",
    "config_warning_status": "variables[0].status: a real store forces no status",
}


def run(secpei, *args, timeout=120):
    return subprocess.run([secpei, "run", *args], capture_output=True, text=True,
                          timeout=timeout)


def token19_push(image):
    """File offset of `push $0x13` (token 19's number), found by objdump."""
    out = subprocess.run(["objdump", "-d", str(image)], capture_output=True, text=True,
                         check=True).stdout
    hits = re.findall(r"^\s*([0-9a-f]+):\s+6a 13\s+push\s+\$0x13", out, re.M)
    assert len(hits) == 1, f"expected one push of token 19, found {len(hits)}"
    return int(hits[0], 16) - IMAGE_BASE


def main(secpei, scenarios, firmware_dir, assembler, harness, image, package):
    table_fd = Path(firmware_dir, "SecurityConfigPei-table.fd")
    unedited_fd = Path(firmware_dir, "SecurityConfigPei-unedited.fd")
    for needed, why in [(shutil.which("qemu-system-i386"), "qemu-system-i386 is not installed"),
                        (OVMF_VARS.is_file(), f"{OVMF_VARS} is missing (ovmf-ia32)"),
                        (Path(package).is_file(), f"{package} is missing (ovmf-ia32)"),
                        (table_fd.is_file(), f"{table_fd} was not assembled")]:
        if not needed:
            print(f"skipped: {why}")
            return SKIPPED

    failures = []

    def check(what, ok, r):
        if not ok:
            failures.append(f"{what}: exit {r.returncode}\nstdout: {r.stdout[:3000]}\n"
                            f"stderr: {r.stderr}")

    # The table's own lister, beside the table.
    sys.path.insert(0, str(scenarios))
    from oracle import expected_path, scenario_files
    rows = scenario_files(scenarios)
    listed = set(INEXPRESSIBLE) - {p.stem for p in rows}
    if listed:
        failures.append(f"INEXPRESSIBLE names rows that do not exist: {sorted(listed)}")

    def one(row):
        ovmf = run(secpei, str(row), "--target", "ovmf", "--json")
        emulated = run(secpei, str(row), "--target", "emulated", "--json")
        return row, ovmf, emulated

    def real_store(row):
        return row, run(secpei, str(row), "--target", "ovmf", "--json", "--real-variable-store")

    jobs = min(8, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(one, [r for r in rows if r.stem not in INEXPRESSIBLE]))
        stored = list(pool.map(real_store, rows))

        def assemble_table(module, out, what):
            made = subprocess.run([assembler, "--package", package, "--harness", harness,
                                   "--module", str(module), "--recipe", "table",
                                   "--out", str(out)], capture_output=True, text=True,
                                  timeout=60)
            check(f"assembling {what}", made.returncode == 0, made)

        # The unedited firmware and the changed token run beside the table.
        with tempfile.TemporaryDirectory() as tmp:
            mutant = Path(tmp, "token-changed.efi")
            data = bytearray(Path(image).read_bytes())
            at = token19_push(image)
            data[at + 1] = 0x1F  # token 19 becomes 31, which the platform lacks
            mutant.write_bytes(bytes(data))
            mutant_fd = Path(tmp, "token-changed.fd")
            assemble_table(mutant, mutant_fd, "the token-changed firmware")

            # An entry point that faults at once: OVMF dumps the exception on
            # the serial port, and the run stops there rather than at the timeout.
            faulting = Path(tmp, "ud2.efi")
            entry = int(re.search(r"start address 0x([0-9a-f]+)", subprocess.run(
                ["objdump", "-f", str(image)], capture_output=True, text=True).stdout)[1], 16)
            data = bytearray(Path(image).read_bytes())
            data[entry - IMAGE_BASE:entry - IMAGE_BASE + 2] = b"\x0f\x0b"  # ud2
            faulting.write_bytes(bytes(data))
            faulting_fd = Path(tmp, "ud2.fd")
            assemble_table(faulting, faulting_fd, "the faulting firmware")

            # An entry point that never returns (`jmp .`): the run times out
            # with the module entered and must not claim it returned.
            looping = Path(tmp, "loop.efi")
            data = bytearray(Path(image).read_bytes())
            data[entry - IMAGE_BASE:entry - IMAGE_BASE + 2] = b"\xeb\xfe"
            looping.write_bytes(bytes(data))
            looping_fd = Path(tmp, "loop.fd")
            assemble_table(looping, looping_fd, "the looping firmware")

            # The package's code without the harness: nothing ever ends the run.
            bare_fd = Path(tmp, "bare.fd")
            shutil.copy(package, bare_fd)
            shutil.copy(str(table_fd) + ".json", str(bare_fd) + ".json")

            default = Path(scenarios, "default.json")
            futures = {
                "unedited": pool.submit(run, secpei, str(default), "--target", "ovmf", "--json",
                                        "--firmware", str(unedited_fd)),
                "unedited withheld": pool.submit(
                    run, secpei, str(Path(scenarios, "variable_service_absent.json")),
                    "--target", "ovmf", "--json", "--firmware", str(unedited_fd)),
                "token changed": pool.submit(run, secpei, str(default), "--target", "ovmf",
                                             "--json", "--firmware", str(mutant_fd)),
                "timeout": pool.submit(run, secpei, "--target", "ovmf", "--json", "--firmware",
                                       str(bare_fd), "--timeout", "2"),
                "fault": pool.submit(run, secpei, "--target", "ovmf", "--json", "--firmware",
                                     str(faulting_fd), "--timeout", "15"),
                "loop": pool.submit(run, secpei, "--target", "ovmf", "--json", "--firmware",
                                    str(looping_fd), "--timeout", "4"),
                "loop, text": pool.submit(run, secpei, "--target", "ovmf", "--firmware",
                                          str(looping_fd), "--timeout", "4"),
                "shortest timeout": pool.submit(run, secpei, "--target", "ovmf", "--json",
                                                "--timeout", "0.1"),
            }
            extra = {name: f.result() for name, f in futures.items()}

    for row, r, emulated in results:
        report = report_of(r)
        expected = json.loads(expected_path(row).read_text())
        other = report_of(emulated) or {}
        want_pool = other.get("metrics", {}).get("pool_bytes")
        ok = (r.returncode == 0 and report is not None and report["violations"] == []
              and {k: report[k] for k in AGREED} == expected
              and {k: report[k] for k in AGREED} == {k: other.get(k) for k in AGREED}
              # Rows that force what no real service answers say so on both.
              and report.get("unreal_keys") == other.get("unreal_keys")
              and isinstance(report["metrics"].get("load_address"), int)
              and report["metrics"]["pool_bytes"] == want_pool)
        check(row.name, ok, r)

    for row, r in stored:
        report = report_of(r)
        if row.stem in REAL_STORE_INEXPRESSIBLE:
            check(f"{row.name} refused on the real store", r.returncode == 2 and r.stdout == ""
                  and REAL_STORE_INEXPRESSIBLE[row.stem] in r.stderr, r)
            continue
        expected = json.loads(row.with_suffix(".expected.json").read_text())
        check(f"{row.name} on the real store", r.returncode == 0 and report is not None
              and report["violations"] == [] and {k: report[k] for k in AGREED} == expected, r)

    expected = json.loads(Path(scenarios, "default.expected.json").read_text())
    r = extra["unedited"]
    report = report_of(r)
    check("unedited firmware, default row", r.returncode == 0 and report is not None
          and {k: report[k] for k in AGREED} == expected, r)

    r = extra["unedited withheld"]
    report = report_of(r)
    check("unedited firmware without the variable service", r.returncode == 1
          and report is not None and report["writes"] == [] and not report["announced"]
          and any("did not dispatch" in v for v in report["violations"]), r)
    remove_kept_logs(r, "ovmf")

    r = extra["token changed"]
    report = report_of(r)
    first = report["writes"][0] if report and report["writes"] else {}
    check("token-changed image", report is not None
          and {k: report[k] for k in AGREED} != expected
          and first.get("token") == 31 and first.get("status") == EFI_NOT_FOUND
          and "19" not in report["tokens"], r)

    r = extra["timeout"]
    report = report_of(r)
    kept = re.findall(r"logs kept: (\S+), (\S+)", " ".join((report or {}).get("violations", [])))
    check("firmware without the harness", r.returncode == 1 and report is not None
          and any("timeout" in v for v in report["violations"])
          and kept and all(Path(p).is_file() for p in kept[0]), r)
    remove_kept_logs(r, "ovmf")

    r = extra["fault"]
    report = report_of(r)
    violations = " ".join((report or {}).get("violations", []))
    kept = re.findall(r"logs kept: (\S+), (\S+)", violations)
    check("entry point that faults", r.returncode == 1 and "#UD" in violations
          and "timeout" not in violations and kept and all(Path(p).is_file() for p in kept[0]), r)
    remove_kept_logs(r, "ovmf")

    # A run whose entry point did not come back says so, as the emulated
    # target does, and its status is no return value. Each row: the run,
    # how it did not return, and whether the core had called the module.
    for name, kind in [("loop", "timeout"), ("shortest timeout", "never called"),
                       ("timeout", "never called"), ("fault", "fault")]:
        r = extra[name]
        report = report_of(r) or {}
        missing = report.get("did_not_return", [])
        check(f"{name}: the entry point did not return ({kind})", r.returncode == 1
              and report.get("status") == EFI_ABORTED and len(missing) == 1
              and missing[0]["call"] == "entry point" and missing[0]["kind"] == kind
              and missing[0]["reason"], r)
        remove_kept_logs(r, "ovmf")
    r = extra["loop, text"]
    check("loop, text: no return claimed", r.returncode == 1
          and "entry point returned" not in r.stdout
          and "entry point did not return (timeout): QEMU ran past the 4000 ms timeout"
          in r.stdout, r)
    remove_kept_logs(r, "ovmf")

    # A manifest that is there but empty: refused saying so, not as the
    # parser's "unexpected end of input".
    with tempfile.TemporaryDirectory() as tmp:
        empty_manifest_fd = Path(tmp, "empty-manifest.fd")
        shutil.copy(table_fd, empty_manifest_fd)
        Path(str(empty_manifest_fd) + ".json").write_text("")
        r = run(secpei, "--target", "ovmf", "--firmware", str(empty_manifest_fd), timeout=60)
        lines = r.stderr.splitlines()
        check("empty manifest", r.returncode == 2 and len(lines) == 1
              and "manifest is empty" in lines[0] and "end of input" not in lines[0], r)

    # A store of 200,000 variables (14.9 MB, under the scenario file's
    # limit, over what the harness reads): refused at once, not after half
    # a minute of reading.
    with tempfile.TemporaryDirectory() as tmp:
        many = Path(tmp, "many.json")
        many.write_text(json.dumps({"variables": [
            {"name": f"V{i}", "guid": "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65", "data": ""}
            for i in range(200000)]}, separators=(",", ":")))
        started = time.monotonic()
        r = run(secpei, str(many), "--target", "ovmf", timeout=60)
        seconds = time.monotonic() - started
        check(f"a store larger than the harness reads, refused in {seconds:.1f} s",
              r.returncode == 2 and "more than the harness reads" in r.stderr and seconds < 10, r)

    # A gdb port already in use is refused before anything runs, naming it.
    with taken_port() as port:
        r = run(secpei, "--target", "ovmf", "--gdb", str(port), timeout=60)
    check("--gdb on a port in use", refused(r, f"--gdb {port}", "in use"), r)

    # --trace lists the module's service calls as the real core answered
    # them, decoded (service_trace_test.py compares them with the model's).
    r = run(secpei, "--target", "ovmf", "--json", "--trace")
    report = report_of(r)
    calls = [t for t in (report or {}).get("trace", []) if t.get("kind") == "service"]
    check("--trace on the real core", r.returncode == 0 and any(
        c["service"] == "InstallPpi"
        and c["args"]["list"][0]["guid"].get("name") == "SECURITY_CONFIG_PUBLISHED_PPI"
        for c in calls) and any(
            c["service"] == "AllocatePool" and c["args"]["size"] == 112
            and c["status"] == "EFI_SUCCESS" and c["caller"].get("function") == "AllocatePoolBuffer"
            for c in calls), r)

    for what, args in [("--trace-level 2", ["--trace-level", "2"]),
                       ("--load-base", ["--load-base", "0x200000"])]:
        r = run(secpei, "--target", "ovmf", *args)
        check(f"{what} on the real core", r.returncode == 2 and what in r.stderr, r)
    r = run(secpei, "--target", "host", "--gdb", "4444")
    check("--gdb on the host target", r.returncode == 2 and "--gdb" in r.stderr, r)

    # QEMU or the variable-store template gone (hidden in a mount namespace
    # of its own, where this machine allows one): exit 2, naming what is missing.
    for hidden, named in [("/usr/bin/qemu-system-i386", "qemu-system-i386"),
                          (str(OVMF_VARS), str(OVMF_VARS))]:
        r = subprocess.run(["unshare", "--mount", "sh", "-c",
                            f'mount --bind /dev/null {hidden} && exec "$0" "$@"', secpei, "run",
                            "--target", "ovmf"], capture_output=True, text=True, timeout=60)
        if "unshare" in r.stderr or "mount" in r.stderr:
            continue
        check(f"{hidden} missing", r.returncode == 2 and r.stdout == "" and named in r.stderr, r)

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(results)} rows on the real core, {len(INEXPRESSIBLE)} not expressible; "
          f"{len(stored) - len(REAL_STORE_INEXPRESSIBLE)} on its real variable store, "
          f"{len(REAL_STORE_INEXPRESSIBLE)} not expressible there")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:8]))
