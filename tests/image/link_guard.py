#!/usr/bin/python3
"""The image link refuses what must not reach flash. The real objects, linked
as the build links them, give the built image byte for byte; adding an object
with writable data, zero-initialised data or a section the layout does not
place makes the link fail, and leaves no image behind."""

import json
import os
import subprocess
import sys
import tempfile

# name, extra C++ source, text the linker's complaint must contain
CASES = [
    ("initialised global", 'int Counter = 1;\nextern "C" int Bump() { return ++Counter; }\n', "writable data or bss"),
    ("zero-initialised global", 'int Counter;\nextern "C" int Bump() { return ++Counter; }\n', "writable data or bss"),
    ("unplaced section", 'extern const int Tag;\n__attribute__((section(".tag"))) const int Tag = 7;\n', "orphan section"),
]


def link(config, extra_objects, output):
    command = [config["ld"], *config["ld_flags"], *config["inputs"], *extra_objects, "-o", output]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 0:
        # What the build does to the linked image before checking it.
        tool, *arguments = config["post_link"]
        result = subprocess.run([tool, output, *arguments], capture_output=True, text=True)
    return result


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        control = os.path.join(scratch, "control.efi")
        result = link(config, [], control)
        with open(config["image"], "rb") as built:
            if result.returncode != 0 or open(control, "rb").read() != built.read():
                failures.append(f"control link: exit {result.returncode}, differs from the built image {result.stderr}")

        for index, (name, source, complaint) in enumerate(CASES):
            source_path = os.path.join(scratch, f"extra{index}.cpp")
            object_path = source_path + ".o"
            with open(source_path, "w") as f:
                f.write(source)
            compiled = subprocess.run(
                [config["cxx"], *config["cxx_flags"], "-c", source_path, "-o", object_path],
                capture_output=True, text=True)
            if compiled.returncode != 0:
                failures.append(f"{name}: does not compile: {compiled.stderr}")
                continue
            output = os.path.join(scratch, f"extra{index}.efi")
            result = link(config, [object_path], output)
            if result.returncode == 0 or complaint not in result.stderr or os.path.exists(output):
                failures.append(f"{name}: exit {result.returncode}, output left: {os.path.exists(output)}, "
                                f"stderr {result.stderr!r}; expected a failure saying {complaint!r}")

    for f in failures:
        print(f)
    if not failures:
        print(f"control link reproduces the image; {len(CASES)} bad inputs refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
