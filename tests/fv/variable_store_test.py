#!/usr/bin/python3
"""`secpei inspect` on variable stores written here with struct, to the
layout the variable services walk: plain and authenticated records, every
state, names beyond ASCII, in a small volume of its own and in OVMF's VARS
(when installed). inspect --json must list exactly what was written, and
UEFIExtract (an outside reader) must find the same variables. Damaged stores
each give the one finding their damage makes (exit 1); none crashes."""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import uuid

import firmware_bytes as fb

NV_VOLUME = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50")
PLAIN = uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D")
AUTHENTICATED = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
VENDOR_A = uuid.UUID("A2C1808F-0D4F-4CC9-A619-D1E641D39D49")
VENDOR_B = uuid.UUID("2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65")
STORE_AT = 0x48

failures = []


def record(name, vendor, data, authenticated, state=0x3F, attributes=7, monotonic=0,
           timestamp=b"\0" * 16, pubkey=0, name_size=None, data_size=None):
    raw_name = name.encode("utf-16-le") + b"\0\0"
    name_size = len(raw_name) if name_size is None else name_size
    data_size = len(data) if data_size is None else data_size
    if authenticated:
        header = struct.pack("<HBBIQ16sIII16s", 0x55AA, state, 0, attributes, monotonic, timestamp,
                             pubkey, name_size, data_size, vendor.bytes_le)
    else:
        header = struct.pack("<HBBIII16s", 0x55AA, state, 0, attributes, name_size, data_size,
                             vendor.bytes_le)
    return header + raw_name + data


def store(records, authenticated, size=0x2000 - STORE_AT, fmt=0x5A, health=0xFE):
    body = b""
    for r in records:
        body += r + b"\xff" * (-len(r) % 4)
    header = (AUTHENTICATED if authenticated else PLAIN).bytes_le + struct.pack(
        "<IBBHI", size, fmt, health, 0, 0)
    data = header + body
    return data + b"\xff" * (size - len(data))


def nv_volume(store_bytes, length=0x2000):
    header = bytearray(STORE_AT)
    header[16:32] = NV_VOLUME.bytes_le
    struct.pack_into("<Q4sIHHHBB", header, 32, length, b"_FVH", 0x0004FEFF, STORE_AT, 0, 0, 0, 2)
    struct.pack_into("<IIII", header, 56, length // 0x1000, 0x1000, 0, 0)
    fb.reseal_volume(header)
    data = bytes(header) + store_bytes
    return data + b"\xff" * (length - len(data))


def inspect(secpei, path):
    r = subprocess.run([secpei, "inspect", path, "--json"], capture_output=True, text=True,
                       timeout=60)
    return r.returncode, (json.loads(r.stdout) if r.stdout.strip() else None), r.stderr


# What each sound store holds: (name, vendor, data, state, attributes, monotonic, pubkey).
VARIABLES = [
    ("VexmarSecurityConfig", VENDOR_A, bytes(range(139)), 0x3F, 7, 0, 0),
    ("VBC", VENDOR_B, bytes(range(0xA0, 0xB9)), 0x3F, 3, 5, 2),
    ("VBC", VENDOR_B, b"old", 0x3C, 3, 4, 2),  # deleted: an earlier copy
    ("Gr\u00fc\u00dfe \U0001F511", VENDOR_A, b"", 0x3E, 0x27, 9, 1),  # being deleted
    ("Half", VENDOR_A, b"\x01\x02", 0x7F, 7, 0, 0),  # header valid only
]


def sound_cases():
    for authenticated in (False, True):
        records = [record(n, v, d, authenticated, state=s, attributes=a, monotonic=m, pubkey=p,
                          timestamp=bytes(range(16)) if authenticated else b"\0" * 16)
                   for n, v, d, s, a, m, p in VARIABLES]
        yield f"{'authenticated' if authenticated else 'plain'} store", nv_volume(
            store(records, authenticated)), authenticated, STORE_AT


def check_sound(secpei, work, label, image, authenticated, store_at):
    path = os.path.join(work, label.replace(" ", "_") + ".fd")
    with open(path, "wb") as f:
        f.write(image)
    code, report, stderr = inspect(secpei, path)
    if code != 0 or report is None:
        failures.append(f"{label}: exit {code} {stderr.strip()} {report and report['findings']}")
        return
    vs = report["volumes"][0].get("variable_store")
    if vs is None or vs["authenticated"] != authenticated or vs["offset"] != store_at:
        failures.append(f"{label}: store {vs and {k: vs[k] for k in ('authenticated', 'offset')}}")
        return
    got = [(v["name"], v["guid"], bytes.fromhex(v["data"]), v["state"], v["attributes"],
            v.get("monotonic_count", 0), v.get("pubkey_index", 0)) for v in vs["variables"]]
    want = [(n, str(g).upper(), d, s, a, m if authenticated else 0, p if authenticated else 0)
            for n, g, d, s, a, m, p in VARIABLES]
    if got != want:
        failures.append(f"{label}: inspect read {got}, wanted {want}")
    live = [v["name"] for v in vs["variables"] if v["live"]]
    if live != ["VexmarSecurityConfig", "VBC", "Gr\u00fc\u00dfe \U0001F511"]:
        failures.append(f"{label}: live variables {live}")
    if authenticated and vs["variables"][0]["timestamp"] != bytes(range(16)).hex():
        failures.append(f"{label}: timestamp {vs['variables'][0]['timestamp']}")


def uefiextract_entries(path):
    """(base, size, name or None) of each variable record UEFIExtract finds."""
    subprocess.run([fb.UEFIEXTRACT, path, "report"], check=True, capture_output=True)
    entries = []
    with open(path + ".report.txt") as report:
        for line in list(report)[1:]:
            cells = [c.strip() for c in line.split("|")]
            if cells[0] == "VSS entry":
                name = cells[6] if cells[1] != "Invalid" and len(cells) > 6 else None
                entries.append((int(cells[2], 16), int(cells[3], 16), name))
    os.unlink(path + ".report.txt")
    return entries


def check_outside(secpei, work, label, image):
    """UEFIExtract finds the records inspect finds, where they are, as long,
    and with the names of those it calls valid. (It guesses each record's
    kind from its fields, so these records leave the authenticated fields
    zero, as the store the OVMF target writes does.)"""
    path = os.path.join(work, label.replace(" ", "_") + ".outside.fd")
    with open(path, "wb") as f:
        f.write(image)
    _, report, _ = inspect(secpei, path)
    vs = report["volumes"][0]["variable_store"]
    ours = [(vs["offset"] + v["offset"], 60 + v["name_size"] + v["data_size"], v["name"])
            for v in vs["variables"]]
    theirs = uefiextract_entries(path)
    if [(b, n) for b, n, _ in ours] != [(b, n) for b, n, _ in theirs] or any(
            name is not None and name != mine for (_, _, mine), (_, _, name) in zip(ours, theirs)):
        failures.append(f"{label}: UEFIExtract finds {theirs}, inspect {ours}")


def damage_cases():
    """(label, image, check): each store damaged one way."""
    auth = True
    good = [record("VBC", VENDOR_B, b"\x01\x02\x03", auth), record("Next", VENDOR_A, b"\x04", auth)]
    first = STORE_AT + 28
    second = first + (len(good[0]) + 3) // 4 * 4
    cases = []
    img = bytearray(nv_volume(store(good, auth)))
    img[STORE_AT:STORE_AT + 16] = uuid.UUID("01234567-89AB-CDEF-0123-456789ABCDEF").bytes_le
    cases.append(("unknown signature", img, "var-store-header"))
    cases.append(("not formatted", nv_volume(store(good, auth, fmt=0xFF)), "var-store-header"))
    cases.append(("not healthy", nv_volume(store(good, auth, health=0xFF)), "var-store-header"))
    img = bytearray(nv_volume(store(good, auth)))
    struct.pack_into("<I", img, STORE_AT + 16, 0x10000)
    cases.append(("size past the volume", img, "var-store-size"))
    cases.append(("data past the store", nv_volume(store(
        [good[0], record("Big", VENDOR_A, b"", auth, data_size=0x100000)], auth)), "var-size"))
    cases.append(("data size wraps", nv_volume(store(
        [record("W", VENDOR_A, b"", auth, name_size=0xFFFFFFF0, data_size=0x20)], auth)),
        "var-size"))
    cases.append(("odd name size", nv_volume(store(
        [record("VBC", VENDOR_B, b"\x01", auth, name_size=7)], auth)), "var-name"))
    cases.append(("name without its NUL", nv_volume(store(
        [record("VBC", VENDOR_B, b"\x01", auth, name_size=6)], auth)), "var-name"))
    cases.append(("NUL before the name's end", nv_volume(store(
        [record("VBC", VENDOR_B, b"\x01\x02", auth, name_size=10, data_size=0)], auth)),
        "var-name"))
    cases.append(("unknown state", nv_volume(store(
        [record("VBC", VENDOR_B, b"\x01", auth, state=0x5F)], auth)), "var-state"))
    cases.append(("two live copies", nv_volume(store([good[0], good[0]], auth)), "var-duplicate"))
    img = bytearray(nv_volume(store(good, auth)))
    img[second + (len(good[1]) + 3) // 4 * 4 + 40] = 0x00
    cases.append(("dirty free space", img, "var-free-space"))
    # A header cut off by the store's end: the store ends inside the last one.
    size = second + 30 - STORE_AT
    img = bytearray(nv_volume(store(good, auth)))
    struct.pack_into("<I", img, STORE_AT + 16, size)
    cases.append(("header past the store's end", img, "var-header"))
    return cases


def check_damage(secpei, work, label, image, check):
    path = os.path.join(work, "damaged.fd")
    with open(path, "wb") as f:
        f.write(image)
    code, report, stderr = inspect(secpei, path)
    checks = [f["check"] for f in report["findings"]] if report else []
    if code != 1 or checks[:1] != [check]:
        failures.append(f"{label}: exit {code}, findings {checks} {stderr.strip()}, wanted {check}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--secpei", required=True)
    parser.add_argument("--ovmf-vars", default="/usr/share/OVMF/OVMF32_VARS_4M.fd")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="secpei-variable-store-") as work:
        for label, image, authenticated, at in sound_cases():
            check_sound(args.secpei, work, label, image, authenticated, at)
        if os.path.exists(args.ovmf_vars):
            vars_image = bytearray(open(args.ovmf_vars, "rb").read())
            records = [record(n, v, d, True, state=s, attributes=a, monotonic=m, pubkey=p,
                              timestamp=bytes(range(16)))
                       for n, v, d, s, a, m, p in VARIABLES]
            written = store(records, True, size=struct.unpack_from("<I", vars_image, STORE_AT + 16)[0])
            vars_image[STORE_AT:STORE_AT + len(written)] = written
            check_sound(args.secpei, work, "OVMF VARS", bytes(vars_image), True, STORE_AT)
            simple = store([record(n, v, d, True, state=s, attributes=a)
                            for n, v, d, s, a, _, _ in VARIABLES], True, size=len(written))
            vars_image[STORE_AT:STORE_AT + len(simple)] = simple
            check_outside(args.secpei, work, "OVMF VARS", bytes(vars_image))
        check_outside(args.secpei, work, "authenticated store", nv_volume(store(
            [record(n, v, d, True, state=s, attributes=a) for n, v, d, s, a, _, _ in VARIABLES],
            True)))
        for label, image, check in damage_cases():
            check_damage(args.secpei, work, label, image, check)
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
