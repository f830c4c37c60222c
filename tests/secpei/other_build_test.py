#!/usr/bin/env python3
"""Asserting on a build of one's own: `run --expect` and `fuzz --image` on a
copy of the image changed by one instruction (token 5 taken from bit 3 of
the flag word instead of bit 2) and, as the control, on the built image;
the refusals of a bad expected report; `--version` names the commit the
source tree is at.

    other_build_test.py SECPEI SCENARIO_DIR IMAGE SOURCE_DIR
"""

import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.dont_write_bytecode = True  # nothing written into the source tree
from changed_image import token5_from_bit3  # noqa: E402
from secpei_result import refused  # noqa: E402


def secpei(binary, *args):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=120)


def main(binary, scenarios, image, source_dir):
    failures = []

    def check(what, ok, result):
        if not ok:
            failures.append(f"{what}: exit {result.returncode}\n"
                            f"stdout: {result.stdout[-2000:]}\nstderr: {result.stderr[-2000:]}")

    expected = str(Path(scenarios, "default.expected.json"))
    with tempfile.TemporaryDirectory() as tmp:
        changed = str(Path(tmp, "changed.efi"))
        token5_from_bit3(image, changed)

        # The table's expected report holds only the keys every target
        # agrees on, so it serves the emulated target (which adds metrics
        # and violations) as well as the host build.
        for what, args in [("built image, emulated", []),
                           ("host build", ["--target", "host"]),
                           ("built image, text report", ["--trace"])]:
            r = secpei(binary, "run", "--expect", expected, *args)
            check(f"{what} matches the expected report", r.returncode == 0 and r.stderr == "", r)

        r = secpei(binary, "run", "--image", changed, "--expect", expected, "--json")
        lines = r.stderr.splitlines()
        check("changed image: exit 1 naming the first difference (token 5's write)",
              r.returncode == 1 and len(lines) == 1 and expected in lines[0]
              and "writes[6].value: expected true, got false" in lines[0]
              and json.loads(r.stdout)["tokens"]["5"] is False, r)

        findings = str(Path(tmp, "findings"))
        common = ["fuzz", "--iterations", "400", "--seed", "5", "--jobs", "2",
                  "--findings", findings]
        r = secpei(binary, *common, "--image", image)
        check("fuzz of the built image given as --image finds nothing", r.returncode == 0, r)
        r = secpei(binary, *common, "--image", changed)
        found = re.search(r"^finding: case \d+: (.*)$", r.stdout, re.M)
        check("fuzz --image of the changed image: token 5 found wrong, replay names the image",
              r.returncode == 1 and found is not None and "5" in found.group(1)
              and f"--image {changed}" in r.stdout and os.listdir(findings), r)

        # Refused before anything runs: exit 2, one line naming the file.
        malformed = Path(tmp, "malformed.json")
        malformed.write_text('{"status": 0,\n "writes": [}')
        twice = Path(tmp, "twice.json")
        twice.write_text('{"status": 0, "status": 1}')
        array = Path(tmp, "array.json")
        array.write_text("[]")
        fifo = Path(tmp, "report.fifo")
        os.mkfifo(fifo)
        not_pe = Path(tmp, "passwd")
        not_pe.write_text("root:x:0:0:root:/root:/bin/bash\n")
        for what, args, named in [
                ("malformed expected report", ["run", "--expect", str(malformed)],
                 [str(malformed), "line 2"]),
                ("key given twice", ["run", "--expect", str(twice)], [str(twice), "status"]),
                ("not an object", ["run", "--expect", str(array)], [str(array), "object"]),
                ("FIFO", ["run", "--expect", str(fifo)], [str(fifo), "regular file"]),
                ("absent", ["run", "--expect", str(Path(tmp, "absent.json"))], ["absent.json"]),
                ("fuzz of a file that is no image", ["fuzz", "--image", str(not_pe)],
                 [str(not_pe)]),
                ("fuzz --image on the host build",
                 ["fuzz", "--image", changed, "--target", "host"], ["--image"]),
                ("inspect of a file of no known kind", ["inspect", str(not_pe)],
                 [str(not_pe), "MZ"]),
        ]:
            r = secpei(binary, *args)
            check(what, refused(r, *named), r)

    r = secpei(binary, "--version")
    head = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True,
                          text=True)
    if head.returncode == 0:
        check("--version names the commit", r.returncode == 0 and re.fullmatch(
            rf"secpei 1\.0 \(commit {head.stdout.strip()}(, with uncommitted changes)?\)\n",
            r.stdout) is not None, r)
    else:
        check("--version outside a checkout", r.returncode == 0
              and r.stdout.startswith("secpei 1.0 (commit unknown"), r)

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
