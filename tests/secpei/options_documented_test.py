#!/usr/bin/env python3
"""Every option `--help` shows, for the tool and each of its commands, is
spelled out in the README, so nothing the tool takes is left to be found by
reading its help alone.

    options_documented_test.py SECPEI README
"""

import re
import subprocess
import sys
from pathlib import Path


def help_text(secpei, *command):
    return subprocess.run([secpei, *command, "--help"], capture_output=True, text=True,
                          timeout=60, check=True).stdout


def section(text, title):
    """The indented lines under `title:` up to the next unindented line."""
    lines, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line.rstrip() == f"{title}:"
            continue
        if inside:
            lines.append(line)
    return lines


def subcommands(text):
    return [line.split()[0] for line in section(text, "Subcommands") if line.strip()]


def options(text):
    """The names in the first column (not those a description mentions)."""
    found = set()
    for line in section(text, "Options"):
        column = line.strip().split("  ")[0]
        found.update(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", column))
    return found - {"--help"}


def main(secpei, readme):
    documented = Path(readme).read_text()
    missing = []
    commands, pending = [], [()]
    while pending:
        command = pending.pop()
        commands.append(command)
        text = help_text(secpei, *command)
        pending.extend(command + (sub,) for sub in subcommands(text))
        for option in sorted(options(text)):
            if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", documented):
                missing.append(f"secpei {' '.join(command)} {option}".replace("  ", " "))
    for expected in [("run",), ("fv", "insert")]:
        if expected not in commands:
            missing.append(f"secpei {' '.join(expected)} not found in --help: the parse is broken")
    for m in missing:
        print(f"FAIL not in the README: {m}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
