#!/usr/bin/env python3
"""scripts/edk2-tree.sh: a missing source is a skip that says why, a source
that is not an EDK II tree is refused naming what it lacks, and a second run
over a prepared tree does nothing (no output, no file touched).

    edk2_tree_test.py SCRIPT BUILD_DIR [SOURCE]

The last case (SOURCE: what the build prepared its tree from) is skipped, the
others still run, where the build prepared no tree.
"""

import os
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path


def run(script, build_dir, source):
    env = dict(os.environ, EDK2_SOURCE=str(source), JOBS="1")
    return subprocess.run(["bash", str(script), str(build_dir)], env=env, capture_output=True,
                          text=True, timeout=120)


def main():
    script, build_dir = Path(sys.argv[1]), Path(sys.argv[2])
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        missing = run(script, tmp / "b1", tmp / "absent.tar.xz")
        if missing.returncode != 0 or "skipped" not in missing.stderr \
                or "absent.tar.xz" not in missing.stderr or (tmp / "b1" / "edk2").exists():
            failures.append(f"absent source: rc {missing.returncode}, {missing.stderr!r}")

        # A tarball and a folder that are not EDK II: refused, naming the file.
        folder = tmp / "not-edk2"
        (folder / "edk2").mkdir(parents=True)
        (folder / "edk2" / "README").write_text("no tree here\n")
        tarball = tmp / "not-edk2.tar.xz"
        with tarfile.open(tarball, "w:xz") as tar:
            tar.add(folder / "edk2", arcname="edk2")
        for name, source in (("tarball", tarball), ("folder", folder / "edk2")):
            bad = run(script, tmp / f"b-{name}", source)
            if bad.returncode != 1 or "edksetup.sh" not in bad.stderr:
                failures.append(f"non-EDK II {name}: rc {bad.returncode}, {bad.stderr!r}")

    tree = build_dir / "edk2" / "tree"
    genfv = tree / "BaseTools" / "Source" / "C" / "bin" / "GenFv"
    source = sys.argv[3] if len(sys.argv) > 3 else ""
    if source and genfv.exists():
        before = genfv.stat().st_mtime_ns, (tree / "edksetup.sh").stat().st_mtime_ns
        start = time.monotonic()
        again = run(script, build_dir, source)
        took = time.monotonic() - start
        after = genfv.stat().st_mtime_ns, (tree / "edksetup.sh").stat().st_mtime_ns
        if again.returncode != 0 or again.stdout or again.stderr or before != after:
            failures.append(f"second run did something: rc {again.returncode}, "
                            f"{again.stdout!r} {again.stderr!r}")
        print(f"second run over the prepared tree: {took:.2f} s")
    else:
        print(f"no EDK II source or no prepared tree at {tree}: the cached case is skipped")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
