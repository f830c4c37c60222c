"""A `secpei run --target T --gdb PORT` session as the QEMU targets' gdb tests
drive it: the run waits on its gdb stub, the command line it prints is run by
gdb-multiarch in batch mode with what the test wants to read at the
breakpoint, and the run then goes on, detached, to its report."""

import contextlib
import json
import shlex
import shutil
import socket
import subprocess
import sys
from pathlib import Path

SKIPPED = 77
AGREED = ["status", "writes", "tokens", "announced", "notify_registered"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def taken_port():
    """A port on 127.0.0.1 that something listens on while the block runs."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        yield taken.getsockname()[1]


def skip_reason(secpei, target):
    """Why the session cannot run here (no gdb-multiarch, or the target
    refuses to run), or None."""
    if not shutil.which("gdb-multiarch"):
        return "gdb-multiarch is not installed"
    probe = subprocess.run([secpei, "run", "--target", target, "--json"], capture_output=True,
                           text=True, timeout=60)
    return probe.stderr.strip() if probe.returncode == 2 else None


def run_under_gdb(secpei, target, run_args, gdb_args):
    """(gdb's output, run's exit status, run's stdout, run's stderr); the gdb
    output is None where the run printed no gdb command line."""
    run = subprocess.Popen([secpei, "run", "--target", target, "--json", "--gdb",
                            str(free_port()), *run_args], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        command = None
        for line in run.stderr:
            if line.strip().startswith("gdb-multiarch"):
                command = shlex.split(line)
                break
        if command is None:
            return None, run.wait(timeout=30), "", ""
        # The printed line ends in `continue`; batch mode adds what to read there.
        gdb = subprocess.run(command[:1] + ["-batch"] + command[1:] + gdb_args,
                             capture_output=True, text=True, timeout=60)
        stdout, stderr = run.communicate(timeout=60)
        return gdb.stdout + gdb.stderr, run.returncode, stdout, stderr
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


def report_failure(returncode, stdout, stderr, scenarios):
    """Why the detached run's report is not the default row's expected one
    (without violations), or None."""
    expected = json.loads(Path(scenarios, "default.expected.json").read_text())
    try:
        report = json.loads(stdout)
        agreed = {k: report[k] for k in AGREED} == expected and report["violations"] == []
    except (json.JSONDecodeError, KeyError):
        agreed = False
    if returncode != 0 or not agreed:
        return f"the run under gdb: exit {returncode}\n{stdout[:2000]}\n{stderr}"
    return None


def finish(failures):
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0
