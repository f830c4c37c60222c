#!/usr/bin/env python3
"""`--target ovmf --firmware FILE` beyond what the build assembled:

- the table firmware without its manifest runs as with it (the report the
  table expects, by `--expect`), and says on stderr what only the manifest
  would tell;
- one's own `fv insert` of the shipped FFS file into Debian's OVMF, which
  has no harness, is booted as it is: the summary says plainly that the
  module's calls and writes cannot be seen and, this RELEASE core logging
  nothing, that its dispatch cannot be told either (exit 1, not a success);
  options that need the harness are refused;
- `--log FILE` keeps the debug console: the harness's records for the table
  firmware, the (empty) log of the RELEASE core;
- a file of another size is refused naming it (exit 2), so is --log on a
  target without a debug console.

    ovmf_any_firmware_test.py SECPEI SCENARIO_DIR FIRMWARE_DIR FFS PACKAGE

Exits 77 (skipped) where QEMU, OVMF or the firmware is missing.
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from secpei_result import refused, report_of  # noqa: E402

SKIPPED = 77


def secpei(binary, *args, timeout=120):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=timeout)


def main(binary, scenarios, firmware_dir, ffs, package):
    table_fd = Path(firmware_dir, "SecurityConfigPei-table.fd")
    for needed, why in [(shutil.which("qemu-system-i386"), "qemu-system-i386 is not installed"),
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

    expected = str(Path(scenarios, "default.expected.json"))
    with tempfile.TemporaryDirectory() as tmp:
        bare = Path(tmp, "no-manifest.fd")
        shutil.copy(table_fd, bare)
        log = Path(tmp, "table.log")
        r = secpei(binary, "run", "--target", "ovmf", "--firmware", str(bare), "--expect",
                   expected, "--log", str(log))
        check("table firmware without its manifest", r.returncode == 0
              and "no manifest" in r.stderr and "not known" in r.stderr, r)
        kept = log.read_text(errors="replace") if log.is_file() else ""
        check("--log keeps the harness's records", "scp: loaded" in kept and "scp: end" in kept,
              r)

        own = Path(tmp, "own.fd")
        made = secpei(binary, "fv", "insert", package, str(own), ffs)
        check("fv insert of the shipped FFS file", made.returncode == 0, made)
        own_log = Path(tmp, "own.log")
        r = secpei(binary, "run", "--target", "ovmf", "--firmware", str(own), "--timeout", "2",
                   "--log", str(own_log))
        check("own firmware without the harness: booted, what cannot be seen said plainly",
              r.returncode == 1 and "holds no harness PEIM" in r.stdout
              and "cannot be seen" in r.stdout and "cannot be told" in r.stdout
              and "timeout" in r.stdout and own_log.is_file(), r)
        r = secpei(binary, "run", "--target", "ovmf", "--firmware", str(own), "--timeout", "2",
                   "--json")
        boot = report_of(r)
        check("own firmware, --json", r.returncode == 1 and boot is not None
              and boot["harness"] is False and boot["module_in_image"] is True
              and boot["dispatched"] is None and boot["ended"] == "timeout", r)

        odd = Path(tmp, "odd.fd")
        odd.write_bytes(Path(package).read_bytes()[:0x100000])
        for what, args, named in [
                ("--trace without the harness",
                 ["--firmware", str(own), "--trace"], ["--trace", str(own)]),
                ("--expect without the harness",
                 ["--firmware", str(own), "--expect", expected], ["--expect"]),
                ("a firmware of another size", ["--firmware", str(odd)], [str(odd), "0x37c000"]),
        ]:
            r = secpei(binary, "run", "--target", "ovmf", *args)
            check(what, refused(r, *named), r)
        r = secpei(binary, "run", "--log", str(Path(tmp, "x.log")))
        check("--log on the emulated target", r.returncode == 2 and "--log" in r.stderr, r)

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
