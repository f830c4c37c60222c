#!/usr/bin/python3
"""The bundle is the same bytes wherever the repository is checked out.

The tree's files are copied to two folders whose paths differ in length and
name; in each, only the image, its debug files and its packaging are built
(with this build's host tools, so nothing else is compiled) and `make dist`'s
script is run; the two bundles, and this build's own, must be equal byte for
byte. A difference is named by member, with the checkout path when a member
holds it."""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from concurrent.futures import ThreadPoolExecutor

EPOCH = "1700000000"  # one time for every bundle: the copies have no history


def tree_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    return [name for name in listed.decode().split("\0") if name]


def copy_tree(root, files, to):
    for name in files:
        source = os.path.join(root, name)
        if os.path.isfile(source):  # a file deleted but not yet committed is skipped
            os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(to, name))


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: exit {result.returncode}\n"
                           f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result.stdout


def dist(checkout, build, out):
    made = run(["bash", os.path.join(checkout, "scripts/dist.sh"), build, out],
               env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})
    with open(made.strip(), "rb") as f:
        return f.read()


def bundle(checkout, tools):
    build = os.path.join(checkout, "build")
    run(["cmake", "-S", checkout, "-B", build, "-G", "Ninja",
         f"-DSCP_PREBUILT_IMAGE_TOOLS={tools}"])
    run(["cmake", "--build", build, "--target", "image", "image_debug", "module_package"])
    return dist(checkout, build, tempfile.mkdtemp(dir=checkout))


def members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: (m.mode, tar.extractfile(m).read() if m.isfile() else b"")
                for m in tar.getmembers()}


def differences(label, mine, theirs, paths):
    a, b = members(mine), members(theirs)
    found = []
    for name in sorted(set(a) | set(b)):
        if a.get(name) == b.get(name):
            continue
        holds = [p for p in paths if any(p.encode() in m[1] for m in (a.get(name), b.get(name)) if m)]
        found.append(f"{label}: {name} differs" + (f" (it holds {holds})" if holds else ""))
    return found or [f"{label}: the archives differ, their members do not"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the checkout this build was made from")
    parser.add_argument("--build", required=True, help="this build (its host tools are used)")
    args = parser.parse_args()
    if shutil.which("git") is None or not os.path.isdir(os.path.join(args.root, ".git")) and \
            not os.path.isfile(os.path.join(args.root, ".git")):
        print("not a git checkout: skipped")
        return 77
    files = tree_files(args.root)
    with tempfile.TemporaryDirectory(prefix="secpei-repro-") as scratch:
        checkouts = [os.path.join(scratch, "a"),
                     os.path.join(scratch, "a much longer path", "to the second checkout")]
        for checkout in checkouts:
            copy_tree(args.root, files, checkout)
        with ThreadPoolExecutor(2) as pool:
            bundles = list(pool.map(lambda c: bundle(c, args.build), checkouts))
        own = dist(args.root, args.build, tempfile.mkdtemp(dir=scratch))
        paths = [*checkouts, args.root, args.build]
        failures = []
        if bundles[0] != bundles[1]:
            failures += differences("the two checkouts", bundles[0], bundles[1], paths)
        if own != bundles[0]:
            failures += differences("this build and a checkout elsewhere", own, bundles[0], paths)
    for failure in failures:
        print(f"FAIL {failure}")
    if not failures:
        print(f"the same {len(bundles[0])} bytes from {len(checkouts)} checkouts and this build")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
