#!/usr/bin/env python3
"""What each everyday target builds, read from the build graph itself: `make
run` (run_prerequisites) builds the tool, the image and its packaging and no
test, no sanitized library and none of what only --target ovmf or --target
platform boots; `make build` (all) no test and no sanitized library. The
tests' own target is read the same way and must show both, so an empty or
misread graph cannot pass.

    run_graph_test.py NINJA BUILD_DIR SOURCE_DIR
"""

import re
import subprocess
import sys
import unittest
from pathlib import Path

NINJA, BUILD, SOURCE = sys.argv[1], Path(sys.argv[2]).resolve(), Path(sys.argv[3]).resolve()
del sys.argv[1:4]


def inputs(target):
    """Every file and target the graph needs for `target`, as absolute paths
    (ninja names what lies in the build folder relative to it). Read from
    the graph ninja draws, which keeps what phony targets stand for."""
    out = subprocess.run([NINJA, "-C", str(BUILD), "-t", "graph", target], capture_output=True,
                         text=True, timeout=60, check=True).stdout
    nodes = [m.group(1) for line in out.splitlines() if "->" not in line and "shape=" not in line
             for m in [re.search(r'\[label="(.*)"\]$', line)] if m]
    return {Path(p) if Path(p).is_absolute() else BUILD / p for p in nodes}


def under(path, folder):
    return folder in path.parents


# What a step is, from its path. A data file of the scenario table may be
# built into the tool (the default scenario is); a source of a test may not.
KINDS = {
    "test source": lambda p: under(p, SOURCE / "tests") and p.suffix in (".cpp", ".h", ".hpp"),
    "test build step": lambda p: under(p, BUILD / "tests"),
    "sanitized library": lambda p: "_san" in p.name or any(
        part.endswith("_san.dir") for part in p.parts),
    "GoogleTest": lambda p: p.name.startswith(("libgtest", "libgmock")),
    "OVMF harness or firmware": lambda p: under(p, BUILD / "ovmf"),
    "EDK II tree or platform": lambda p: under(p, BUILD / "edk2") or under(p, BUILD / "platform"),
}


def kinds_in(paths):
    return {kind: sorted(str(p) for p in paths if test(p)) for kind, test in KINDS.items()}


class BuildGraph(unittest.TestCase):
    def test_each_target_builds_only_its_share(self):
        cases = [
            # target, what it must need, kinds it must not contain
            ("run_prerequisites",
             [SOURCE / "tools/secpei/main.cpp", BUILD / "SecurityConfigPei.efi",
              BUILD / "SecurityConfigPei.debug.elf", BUILD / "SecurityConfigPei.ffs"],
             list(KINDS)),
            ("all", [SOURCE / "tools/secpei/main.cpp"],
             ["test source", "test build step", "sanitized library", "GoogleTest"]),
        ]
        for target, needed, absent in cases:
            with self.subTest(target=target):
                paths = inputs(target)
                for path in needed:
                    self.assertTrue(path in paths, f"{target} does not build {path}")
                found = kinds_in(paths)
                for kind in absent:
                    self.assertEqual(found[kind], [], f"{target} builds a {kind}")

    def test_the_tests_target_shows_what_the_others_leave_out(self):
        found = kinds_in(inputs("tests/all"))
        for kind in ("test source", "test build step", "sanitized library"):
            with self.subTest(kind=kind):
                self.assertNotEqual(found[kind], [], f"tests/all has no {kind}: the graph is misread")


if __name__ == "__main__":
    unittest.main()
