"""`secpei inspect` on the inputs that cost the most for their size stays
within 64 MiB plus twice the bytes it reads and decodes, as text and as JSON:
each run gets that much address space over what reading a small image
takes, must end with its findings (exit 1, a limit named), and must not take
long (30 s; unbounded, the reader took 5.6 s and 2.6 GB for 8 MiB of tiny
sections and ran out of memory on 64 MiB)."""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import amplifying_inputs  # noqa: E402
import firmware_bytes  # noqa: E402

MIB = 1 << 20

# What each input must be told, in its findings.
EXPECTED = {
    "tiny_sections_8m": ("read-limit", "sections"),
    "tiny_sections_64m": ("read-limit", "sections"),
    "tiny_sections_64m.ffs": ("read-limit", "sections"),
    "and_depex_64m": ("read-limit", "opcodes"),
    "empty_files_60m": ("read-limit", "files"),
    "many_small_files": ("read-limit", "files"),
}


def run(secpei, path, limit, json_output):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    command = [secpei, "inspect", path] + (["--json"] if json_output else [])
    return subprocess.run(command, capture_output=True, text=True, preexec_fn=cap, timeout=30)


def baseline(secpei, small):
    """The least address space (to 1 MiB) in which a small image reads."""
    low, high = 0, 64 * MIB
    while run(secpei, small, high, True).returncode != 0:
        low, high = high, 2 * high
    while high - low > MIB:
        middle = (low + high) // 2
        if run(secpei, small, middle, True).returncode == 0:
            high = middle
        else:
            low = middle
    return high


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        small = os.path.join(folder, "small.fd")
        with open(small, "wb") as out:
            out.write(firmware_bytes.nested_image())
        base = baseline(args.secpei, small)
        for name, (build, decoded) in amplifying_inputs.INPUTS.items():
            path = os.path.join(folder, amplifying_inputs.file_name(name))
            data = build()
            with open(path, "wb") as out:
                out.write(data)
            limit = base + 64 * MIB + 2 * (len(data) + decoded)
            check, words = EXPECTED[name]
            for json_output in (False, True):
                row = f"{name} {'--json' if json_output else 'text'} within {limit // MIB} MiB"
                try:
                    result = run(args.secpei, path, limit, json_output)
                except subprocess.TimeoutExpired:
                    failures.append(f"{row}: still running after 30 s")
                    continue
                if result.returncode != 1 or result.stderr:
                    failures.append(f"{row}: exit {result.returncode}, {result.stderr.strip()}")
                    continue
                if json_output:
                    found = [f["message"] for f in json.loads(result.stdout)["findings"]
                             if f["check"] == check]
                else:
                    found = [line for line in result.stdout.splitlines()
                             if line.strip().startswith(f"finding [{check}]")]
                if not any(words in message for message in found):
                    failures.append(f"{row}: no {check} finding about {words}")
                else:
                    print(f"ok: {row}")
            os.unlink(path)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
