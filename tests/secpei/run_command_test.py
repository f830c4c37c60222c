#!/usr/bin/env python3
"""`secpei` through the real binary: every refusal as one row (exit 2, one
line naming the value), the defaults --help shows, and the report keys of
the command-line contract.

    run_command_test.py SECPEI SCENARIO_DIR IMAGE
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from secpei_result import refused, report_of  # noqa: E402

CONTRACT_KEYS = ["status", "writes", "tokens", "announced", "notify_registered"]
OVMF_CODE = Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")


def secpei_command(secpei, *args, stdin=None):
    return subprocess.run([secpei, *args], capture_output=True, text=True, timeout=60,
                          input=stdin)


def run(secpei, *args, stdin=None):
    return secpei_command(secpei, "run", *args, stdin=stdin)


def damaged_image(image, path):
    """The built image with subsystem 10: `inspect` calls it defective, the
    emulator could still run it."""
    data = bytearray(Path(image).read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into("<H", data, pe + 24 + 68, 10)
    Path(path).write_bytes(data)


def main(secpei, scenarios, image):
    failures = []

    def check(what, ok, result):
        if not ok:
            failures.append(f"{what}: exit {result.returncode}\n"
                            f"stdout: {result.stdout[:2000]}\nstderr: {result.stderr}")

    with tempfile.TemporaryDirectory() as tmp:
        def scenario(name, text):
            path = Path(tmp, name)
            path.write_text(text)
            return str(path)

        bad = scenario("typo.json", '{"flag_word": 4, "pool_byte": 100}\n')
        garbage = Path(tmp, "garbage.json")
        garbage.write_bytes(b"\x7fELF\x01\x01\x01\x00" * 64)
        fifo = Path(tmp, "scenario.fifo")
        os.mkfifo(fifo)
        vbc = '{"name": "VBC", "guid": "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65", "data": "00"}'
        twice = scenario("twice.json", f'{{"variables": [{vbc}, {vbc}]}}')
        no_token = scenario("no_token.json", '{"pcd_fail": {"15": 2147483655}}')
        no_size_token = scenario("no_size_token.json", '{"pcd_size_out": {"40": 4}}')
        defective = Path(tmp, "subsystem10.efi")
        damaged_image(image, defective)
        broken = Path(tmp, "broken.efi")
        broken.write_bytes(b"MZ" + bytes(100))
        negative_zero = scenario("negative_zero.json", '{"flag_word": -0}')
        nul_after = Path(tmp, "nul_after.json")
        nul_after.write_bytes(b'{"flag_word": 4}\0{"flag_word": 8}')

        # Each: exit 2, nothing on stdout, one line on stderr naming the value.
        host = ["--target", "host", "--json"]
        refusals = [
            ("unknown key", ["run", bad, *host], [bad, "pool_byte"]),
            ("binary garbage", ["run", str(garbage), *host], [str(garbage), "line 1"]),
            ("missing file", ["run", str(Path(tmp, "absent.json")), *host], ["absent.json"]),
            ("FIFO as scenario", ["run", str(fifo), *host], [str(fifo), "not a regular file"]),
            ("malformed standard input", ["run", "-", *host], ["standard input", "line 1"]),
            ("same variable twice", ["run", twice, *host], [twice, "variables[1]"]),
            ("failure on a token the platform lacks", ["run", no_token, *host],
             [no_token, 'pcd_fail["15"]']),
            ("size on a token the platform lacks", ["run", no_size_token, *host],
             [no_size_token, 'pcd_size_out["40"]']),
            ("negative iterations", ["fuzz", "--iterations", "-5", "--target", "host"],
             ["--iterations", "-5"]),
            ("negative seed", ["fuzz", "--seed", "-1", "--target", "host"], ["--seed", "-1"]),
            ("negative jobs", ["fuzz", "--jobs", "-2", "--target", "host"], ["--jobs", "-2"]),
            ("negative trace level", ["run", "--trace", "--trace-level", "-1"],
             ["--trace-level", "-1"]),
            ("image option on the host target", ["run", "--load-base", "0x100000", *host],
             ["--load-base"]),
            ("load base in the platform's RAM", ["run", "--load-base", "0x100000"], ["0x100000"]),
            ("load base off the section alignment", ["run", "--load-base", "0xFFE00010"],
             ["--load-base", "0xffe00010", "section alignment"]),
            ("defective image", ["run", "--image", str(defective)],
             [str(defective), "subsystem", "--run-defective"]),
            ("broken image", ["run", "--image", str(broken)], [str(broken)]),
            ("unreadable image even when asked to run it",
             ["run", "--image", str(broken), "--run-defective"], [str(broken)]),
            ("scenario without --default", ["scenario"], ["--default"]),
            # Floating options: NaN passes every range check, infinity is no time.
            ("NaN measuring time", ["bench", "--min-time", "nan"], ["--min-time", "nan"]),
            ("infinite measuring time", ["bench", "--min-time", "inf"], ["--min-time", "inf"]),
            ("NaN timeout", ["run", "--target", "ovmf", "--timeout", "nan"],
             ["--timeout", "nan"]),
            ("infinite timeout", ["run", "--target", "ovmf", "--timeout", "-inf"],
             ["--timeout", "-inf"]),
            # Counts past 2^64 - 1 were read as 2^64 - 1, and "" as 0.
            ("iterations past 64 bits",
             ["fuzz", "--iterations", "18446744073709551616", "--target", "host"],
             ["--iterations", "18446744073709551616"]),
            ("seed past 64 bits", ["fuzz", "--seed", "18446744073709551616", "--target", "host"],
             ["--seed", "18446744073709551616"]),
            ("empty iterations", ["fuzz", "--iterations", "", "--target", "host"],
             ["--iterations", "''"]),
            ("empty load base", ["run", "--load-base", ""], ["--load-base", "''"]),
            ("negative zero in a scenario", ["run", negative_zero, *host],
             [negative_zero, "flag_word", "-0"]),
            ("NUL after the scenario's object", ["run", str(nul_after), *host],
             [str(nul_after), "column 17", "NUL"]),
        ]
        for what, args, named in refusals:
            r = secpei_command(secpei, *args, stdin="{\"flag_word\": 4")
            check(what, refused(r, *named), r)

        r = run(secpei, "--image", str(defective), "--run-defective", "--json")
        check("defective image run when asked", r.returncode == 0
              and (report_of(r) or {}).get("violations") == [], r)

    # A failed write of the output is exit 2 with one message, whatever the
    # command: into a full disk, and to a standard output that is closed.
    with tempfile.TemporaryDirectory() as tmp:
        ffs = str(Path(image).with_suffix(".ffs"))
        writers = [
            ("run", ["run", "--target", "host"]),
            ("run --json", ["run", "--json"]),
            ("run --json --trace", ["run", "--json", "--trace"]),  # past stdio's buffer
            ("scenario --default", ["scenario", "--default"]),
            ("bench --json", ["bench", "--min-time", "0.001", "--json"]),
            ("inspect", ["inspect", image]),
            ("inspect --json of the FFS file", ["inspect", ffs, "--json"]),
            ("fuzz", ["fuzz", "--target", "host", "--iterations", "10", "--findings",
                      str(Path(tmp, "findings"))]),
        ]
        if OVMF_CODE.is_file():
            writers += [
                ("inspect of a firmware image", ["inspect", str(OVMF_CODE)]),
                ("fv insert", ["fv", "insert", str(OVMF_CODE), str(Path(tmp, "out.fd")), ffs]),
            ]
        for what, args in writers:
            if what != "fuzz":  # a campaign without findings prints nothing
                with open("/dev/full", "w") as full:
                    r = subprocess.run([secpei, *args], stdout=full, stderr=subprocess.PIPE,
                                       text=True, timeout=120)
                lines = r.stderr.splitlines()
                check(f"{what} into a full disk", r.returncode == 2 and lines
                      and "output could not be written" in lines[-1], r)
            r = subprocess.run(["sh", "-c", '"$0" "$@" >&-', secpei, *args],
                               capture_output=True, text=True, timeout=120)
            check(f"{what} with standard output closed", r.returncode == 2
                  and r.stderr.splitlines() == [
                      "secpei: standard output is closed; the output could not be written"], r)

    # A standard error that cannot be written loses the messages, but is
    # never an abort (fmt throws there; an abort in a campaign would even be
    # saved as a finding of the case in flight).
    with tempfile.TemporaryDirectory() as tmp:
        findings = Path(tmp, "findings")
        for what, args in [("usage error", ["run", "--target", "nosuch"]),
                           ("bad scenario", ["run", str(Path(tmp, "absent.json"))]),
                           ("campaign", ["fuzz", "--target", "host", "--iterations", "2000",
                                         "--findings", str(findings)])]:
            with open("/dev/full", "w") as full:
                r = subprocess.run([secpei, *args], stdout=subprocess.PIPE, stderr=full,
                                   text=True, timeout=120)
            check(f"{what} with standard error on a full disk", r.returncode == 2
                  and not findings.exists(), r)

    # --help shows every default.
    for command, defaults in [
            ("fuzz", ["--iterations UINT=10000", "--seed UINT=1", "=emulated", "=1",
                      "--findings TEXT=findings"]),
            ("run", ["=emulated", "--trace-level", "=1", "--image TEXT=", "--firmware TEXT="]),
            ("bench", ["=0.5"])]:
        r = secpei_command(secpei, command, "--help")
        check(f"{command} --help shows its defaults", r.returncode == 0
              and all(d in r.stdout for d in defaults), r)

    # The embedded default is the default row's file, byte for byte.
    r = subprocess.run([secpei, "scenario", "--default"], capture_output=True, text=True,
                       timeout=60)
    check("scenario --default", r.returncode == 0
          and r.stdout == Path(scenarios, "default.json").read_text(), r)

    # The embedded default and the default row agree, and the report carries
    # the contract's keys (no metrics or violations on the host target).
    r = run(secpei, "--target", "host", "--json")
    expected = json.loads(Path(scenarios, "default.expected.json").read_text())
    report = report_of(r)
    check("default --json", r.returncode == 0 and report is not None
          and list(report) == CONTRACT_KEYS
          and {k: report[k] for k in CONTRACT_KEYS} == expected, r)

    r = run(secpei, str(Path(scenarios, "hash_source_after.json")), "--target", "host", "--trace")
    check("text with trace", r.returncode == 0 and "NotifyPpi(" in r.stdout
          and "notification on the hash source registered: yes" in r.stdout, r)

    # With no --target the real image runs in emulation, and the report adds
    # what only an image target measures.
    r = run(secpei, "--json")
    report = report_of(r)
    check("default target --json", r.returncode == 0 and report is not None
          and list(report) == CONTRACT_KEYS + ["metrics", "violations"]
          and {k: report[k] for k in CONTRACT_KEYS} == expected
          and report["metrics"]["pool_bytes"] == 112 and report["violations"] == [], r)

    # Standard input is a scenario like a file: the default printed and read
    # back gives the default report.
    text = secpei_command(secpei, "scenario", "--default").stdout
    r = run(secpei, "-", "--target", "host", "--json", stdin=text)
    check("default through standard input", r.returncode == 0 and report_of(r) is not None
          and {k: report_of(r).get(k) for k in CONTRACT_KEYS} == expected, r)

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
