#!/usr/bin/env python3
"""The findings folder of `secpei fuzz` and what stops a campaign, through the
real binary, on a copy of the image changed by one instruction (token 5
taken from bit 3 of the flag word instead of bit 2), so that many cases are
findings:

- every printed replay command exits 1 on its finding, and 0 on the built
  image;
- campaigns killed with -9 mid-save, and two campaigns of one seed saving
  into one folder at once, leave only whole findings, each once with its
  reason;
- a save that fails (a file size limit, as a full disk) stops the campaign
  at once, exit 2, nothing half-written left; a standard output that cannot
  be written stops it too;
- under the real core, QEMU ended by a SIGINT that the campaign itself
  ignores (a campaign started in the background hit by Ctrl-C) is an
  interruption: exit 130, no finding saved, no QEMU left; in the foreground
  the campaign ends by the signal, and neither leaves a run directory
  behind. Not run, with the reason printed, where `--target ovmf` is
  unavailable.

    fuzz_findings_test.py SECPEI IMAGE
"""

import os
import re
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
from changed_image import token5_from_bit3  # noqa: E402


def findings_in(folder):
    """Every file of the folder, and what is wrong with it as a finding."""
    names = sorted(os.listdir(folder)) if Path(folder).is_dir() else []
    wrong = []
    for name in names:
        path = Path(folder, name)
        if name.startswith("."):
            wrong.append(f"{name}: left aside")
        elif path.stat().st_size == 0:
            wrong.append(f"{name}: empty")
        elif name.endswith(".json") and not path.with_suffix(".txt").is_file():
            wrong.append(f"{name}: no reason beside it")
    return names, wrong


def live_in_group(pgid, wait=5.0):
    """Processes of the group still running after up to `wait` seconds (QEMU
    goes with its parent, by the parent-death signal; a zombie left for
    init to reap runs nothing)."""
    deadline = time.monotonic() + wait
    while True:
        live = []
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                live.append(stat.parent.name)
        if not live or time.monotonic() > deadline:
            return live
        time.sleep(0.1)


def main(secpei, image):
    failures = []

    def check(what, ok, detail=""):
        if not ok:
            failures.append(f"{what}\n{detail}")

    def said(r):
        return f"exit {r.returncode}\nstdout: {r.stdout[-1500:]}\nstderr: {r.stderr[-1500:]}"

    with tempfile.TemporaryDirectory() as tmp:
        changed = str(Path(tmp, "changed.efi"))
        token5_from_bit3(image, changed)

        def campaign(folder, *extra, iterations=300, seed=8):
            return [secpei, "fuzz", "--image", changed, "--iterations", str(iterations),
                    "--seed", str(seed), "--findings", folder, *extra]

        # Every replay line printed exits 1 on its finding; the same
        # scenario on the built image passes.
        folder = str(Path(tmp, "replayed"))
        r = subprocess.run(campaign(folder, "--jobs", "2"), capture_output=True, text=True,
                           timeout=120)
        replays = re.findall(r"^  replay: (.*)$", r.stdout, re.M)
        check("the changed image gives findings", r.returncode == 1 and len(replays) > 5, said(r))
        for line in replays[:5]:
            command = shlex.split(line)
            assert command[0] == "secpei", line
            again = subprocess.run([secpei, *command[1:]], capture_output=True, text=True,
                                   timeout=60)
            check(f"replay exits 1: {line}", again.returncode == 1
                  and again.stdout.startswith("finding: "), said(again))
            i = command.index("--image")
            control = subprocess.run([secpei, *command[1:i], *command[i + 2:]],
                                     capture_output=True, text=True, timeout=60)
            check(f"replay on the built image passes: {line}", control.returncode == 0,
                  said(control))

        # Killed with -9 at random points of a campaign of 8 jobs, again and
        # again into one folder, then two campaigns of one seed at once.
        folder = str(Path(tmp, "killed"))
        for delay in [0.05, 0.1, 0.15, 0.2, 0.3, 0.05, 0.12, 0.25]:
            p = subprocess.Popen(campaign(folder, "--jobs", "8", iterations=100000),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            p.kill()
            p.wait()
        # What the last one left aside goes with the next save.
        r = subprocess.run(campaign(folder, iterations=20, seed=9), capture_output=True,
                           text=True, timeout=120)
        names, wrong = findings_in(folder)
        check("campaigns killed mid-save leave whole findings", r.returncode == 1
              and bool(names) and not wrong, "\n".join(wrong) or said(r))
        folder = str(Path(tmp, "twice"))
        both = [subprocess.Popen(campaign(folder, "--jobs", "4"), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL) for _ in range(2)]
        for p in both:
            p.wait(timeout=120)
        names, wrong = findings_in(folder)
        copies = [n for n in names if re.search(r"-\d+\.(json|txt)$", n)]
        check("two campaigns of one seed keep each finding once", bool(names) and not wrong
              and not copies, "\n".join(wrong + copies))

        # A save that fails stops the campaign at the first finding.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        folder = str(Path(tmp, "full"))
        r = subprocess.run(campaign(folder, "--jobs", "4", iterations=100000),
                           capture_output=True, text=True, timeout=120, preexec_fn=limited)
        names, _ = findings_in(folder)
        check("a failed save stops the campaign with exit 2", r.returncode == 2
              and "could not be saved" in r.stderr.splitlines()[-1]
              and "finding: " not in r.stdout and names == [], said(r) + f"\nfolder: {names}")
        done = re.search(r"^fuzz: (\d+) cases", r.stderr, re.M)
        check("... at once, not after 100,000 cases", done and int(done.group(1)) < 1000,
              said(r))

        with open("/dev/full", "w") as full:
            r = subprocess.run(campaign(str(Path(tmp, "printed")), iterations=100000),
                               stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
        done = re.search(r"^fuzz: (\d+) cases", r.stderr, re.M)
        check("output that cannot be written stops the campaign with exit 2",
              r.returncode == 2 and "output could not be written" in r.stderr
              and done and int(done.group(1)) < 1000, f"exit {r.returncode}\n{r.stderr}")

        # Under the real core: a Ctrl-C that reaches QEMU while the campaign
        # ignores SIGINT.
        probe = subprocess.run([secpei, "run", "--target", "ovmf", "--json"],
                               capture_output=True, text=True, timeout=120)
        if probe.returncode == 2:
            print(f"not run: the interruption under the real core: {probe.stderr.strip()}")
        else:
            # In the background (SIGINT ignored), QEMU alone is ended and the
            # campaign stops itself; in the foreground secpei is ended too.
            # Neither leaves a finding, a QEMU or a run directory behind.
            for background in [True, False]:
                folder = str(Path(tmp, f"interrupted-{background}"))
                scratch = Path(tmp, f"scratch-{background}")
                scratch.mkdir()

                def started():
                    if background:
                        signal.signal(signal.SIGINT, signal.SIG_IGN)

                p = subprocess.Popen([secpei, "fuzz", "--target", "ovmf", "--iterations", "1000",
                                      "--jobs", "2", "--findings", folder],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True, preexec_fn=started,
                                     env={**os.environ, "TMPDIR": str(scratch)})
                # What the terminal sends the foreground group. In the
                # background one that falls between two QEMU runs reaches
                # none, so it is sent until one does.
                try:
                    time.sleep(1.5)
                    for _ in range(120):
                        if p.poll() is not None:
                            break
                        os.killpg(p.pid, signal.SIGINT)
                        time.sleep(0.5)
                    out, err = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                left = live_in_group(p.pid)
                names, _ = findings_in(folder)
                want = 130 if background else -signal.SIGINT
                check(f"QEMU ended by a Ctrl-C {'in the back' if background else 'in the fore'}"
                      f"ground: exit {want}, nothing saved, nothing left",
                      p.returncode == want and (not background or "interrupted" in err)
                      and names == [] and not left and os.listdir(scratch) == [],
                      f"exit {p.returncode}\nstdout: {out[-1500:]}\nstderr: {err[-1500:]}\n"
                      f"folder: {names}, processes left: {left}, "
                      f"run directories left: {os.listdir(scratch)}")

    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
