"""How the Python tests read what a `secpei` process gave back."""

import json
import re
import shutil
from pathlib import Path


def refused(result, *named):
    """A refusal as secpei makes every one: exit 2, nothing on standard
    output, one line on standard error holding each of `named`."""
    lines = result.stderr.splitlines()
    return (result.returncode == 2 and result.stdout == "" and len(lines) == 1
            and all(n in lines[0] for n in named))


def report_of(result):
    """The JSON report on standard output, or None where there is none."""
    try:
        return json.loads(result.stdout)
    except json.JSONDecodeError:
        return None


def remove_kept_logs(result, target):
    """A run that failed as the test wanted keeps its logs, in a
    secpei-TARGET-* folder its report names; they are no evidence here."""
    for path in re.findall(r"logs kept: (\S+),", result.stdout):
        if Path(path).parent.name.startswith(f"secpei-{target}-"):
            shutil.rmtree(Path(path).parent, ignore_errors=True)
