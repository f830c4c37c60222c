#!/usr/bin/env python3
"""Expected report of a scenario file, worked out without our C++ code.

The module's behaviour comes from its token table and entry sequence; the
platform's from how a PI PEI Foundation, PCD service, variable service and
pool behave. Only the report fields that every target must agree on are
produced: status, writes, tokens, announced, notify_registered.

    oracle.py SCENARIO.json   print the expected report
    oracle.py --write DIR     write DIR/NAME.expected.json for every DIR/NAME.json
    oracle.py --check DIR     fail when a checked-in expected file differs

Standard library only (json, hashlib), so that it shares nothing with the
implementation it checks.
"""

import hashlib
import json
import sys
from pathlib import Path

ERROR_BIT = 0x80000000
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = ERROR_BIT | 2
EFI_BUFFER_TOO_SMALL = ERROR_BIT | 5
EFI_OUT_OF_RESOURCES = ERROR_BIT | 9
EFI_NOT_FOUND = ERROR_BIT | 14

SECURITY_CONFIG_GUID = "A2C1808F-0D4F-4CC9-A619-D1E641D39D49"
VBC_GUID = "2A4DC6B7-41F5-45DD-B46F-2DD334C1CF65"
SECURITY_CONFIG_BUFFER = 139
VBC_BUFFER = 25

# Token table, in the order of the first write: (token, byte offset).
SECURITY_CONFIG_TOKENS = [(19, 10), (20, 49), (21, 45), (24, 47)]
VBC_TOKENS = [(22, 0), (23, 4)]
# The platform's PCD database: kind and maximum size of every token.
TOKEN_KINDS = {5: "bool", 12: "bool", 14: "bool", 16: ("ptr", 10), 17: "bool",
               19: "u8", 20: "u8", 21: "u8", 22: "u8", 23: "u8", 24: "u8",
               25: "bool", 26: ("ptr", 32), 27: "bool"}

HASH_CONTEXT_BYTES = 112
HASH_FIELD = slice(21, 53)


def is_error(status):
    return (status & ERROR_BIT) != 0


# The default platform is the scenario file beside this script, the same
# file the binary embeds; only what no file has to say (nothing forced,
# nothing extra) is known here.
DEFAULT_SCENARIO = Path(__file__).with_name("default.json")
NOTHING_FORCED = {"pcd_fail": {}, "pcd_size_out": {}, "null_interfaces": set(),
                  "service_status": {}}


def default_scenario():
    return apply_scenario(dict(NOTHING_FORCED), json.loads(DEFAULT_SCENARIO.read_text()))


def guid_key(text):
    return text.strip("{}").upper()


def load_scenario(path):
    """A valid scenario file over the defaults; nested absent members too."""
    return apply_scenario(default_scenario(), json.loads(Path(path).read_text()))


def apply_scenario(s, raw):
    """The keys of a parsed scenario file over `s`."""
    for key, value in raw.items():
        if key == "variables":
            s[key] = [{"name": v["name"], "guid": v["guid"], "data": bytes.fromhex(v["data"]),
                       "status": v.get("status")} for v in value]
        elif key in ("pcd_fail", "pcd_size_out"):
            s[key] = {int(token): number for token, number in value.items()}
        elif key == "fixed_field":
            s[key] = bytes.fromhex(value)
        elif key == "register":
            s[key] = None if value is None else value.get("value", s.get(key) or 0)
        elif key == "hash_source":
            if value is None:
                s[key] = None
            else:
                merged = dict(s.get(key) or {"interface": b"", "install": "before",
                                             "extra_instances": []})
                if "interface" in value:
                    merged["interface"] = bytes.fromhex(value["interface"])
                if "install" in value:
                    merged["install"] = value["install"]
                if "extra_instances" in value:
                    merged["extra_instances"] = [bytes.fromhex(x) for x in value["extra_instances"]]
                s[key] = merged
        elif key == "null_interfaces":
            s[key] = set(value)
        else:
            s[key] = value
    return s


class Dispatch:
    """One dispatch of the module on the platform the scenario describes."""

    def __init__(self, s):
        self.s = s
        self.phase = "entry"
        self.writes = []
        self.tokens = {}
        self.pool_next = 0
        self.notify_registered = False
        self.announced = False
        # Installed PPIs in order: (kind, interface); None is a NULL interface.
        self.ppis = []
        null = s["null_interfaces"]
        if s["variable_service"]:
            self.ppis.append(("variable", None if "variable" in null else "variable"))
        if s["pcd_service"]:
            self.ppis.append(("pcd", None if "pcd" in null else "pcd"))
        if s["register"] is not None:
            self.ppis.append(("register", None if "register" in null else "register"))
        if s["hash_source"] and s["hash_source"]["install"] == "before":
            self.install_hash_source()

    # The platform -------------------------------------------------------

    def forced(self, service):
        return self.s["service_status"].get(service)

    def serve(self, service, operation):
        """A forced error replaces the call; a forced warning its success."""
        forced = self.forced(service)
        if forced is not None and is_error(forced):
            return forced, None
        status, result = operation()
        if forced is not None and not is_error(status):
            status = forced
        return status, result

    def locate(self, kind):
        """LocatePpi for instance 0: (status, interface or None)."""
        def find():
            for installed, interface in self.ppis:
                if installed == kind:
                    return EFI_SUCCESS, interface
            return EFI_NOT_FOUND, None
        return self.serve("LocatePpi", find)

    def install_hash_source(self):
        """Returns how many instances were installed."""
        h = self.s["hash_source"]
        first = None if "hash_source" in self.s["null_interfaces"] else h["interface"]
        instances = [first] + list(h["extra_instances"])
        for interface in instances:
            self.ppis.append(("hash", interface))
        return len(instances)

    def get_variable(self, name, guid, buffer_size):
        def read():
            for v in self.s["variables"]:
                if v["name"] == name and guid_key(v["guid"]) == guid_key(guid):
                    if v["status"] is not None and is_error(v["status"]):
                        return v["status"], None
                    if len(v["data"]) > buffer_size:
                        return EFI_BUFFER_TOO_SMALL, None
                    return (v["status"] or EFI_SUCCESS), v["data"]
            return EFI_NOT_FOUND, None
        return self.serve("GetVariable", read)

    def allocate_pool(self, size):
        def allocate():
            start = (self.pool_next + 7) & ~7
            if start + size > self.s["pool_bytes"]:
                return EFI_OUT_OF_RESOURCES, None
            self.pool_next = start + size
            return EFI_SUCCESS, start
        status, block = self.serve("AllocatePool", allocate)
        return None if is_error(status) else block

    def pcd_write(self, token, op, value, size=None):
        """One write through the PCD service, located afresh."""
        status, pcd = self.locate("pcd")
        if is_error(status) or pcd is None:
            return
        kind = TOKEN_KINDS.get(token)
        if token in self.s["pcd_fail"]:
            result = self.s["pcd_fail"][token]
        elif kind is None:
            result = EFI_NOT_FOUND
        elif op == "SetPtr":
            ok = isinstance(kind, tuple) and size <= kind[1]
            result = EFI_SUCCESS if ok else EFI_INVALID_PARAMETER
        else:
            result = EFI_INVALID_PARAMETER if isinstance(kind, tuple) else EFI_SUCCESS
        write = {"phase": self.phase, "token": token, "op": op}
        if op == "SetPtr":
            write["value"] = value.hex()
            write["size"] = size
        elif op == "SetBool":
            write["value"] = bool(value)
        else:
            write["value"] = value
        write["status"] = result
        self.writes.append(write)
        if not is_error(result) and token not in self.s["pcd_fail"]:
            if op == "SetPtr":
                self.tokens[token] = value.hex()
            elif kind == "bool":
                self.tokens[token] = bool(value)
            else:
                self.tokens[token] = value

    def set8(self, token, value):
        self.pcd_write(token, "Set8", value)

    def set_bool(self, token, value):
        self.pcd_write(token, "SetBool", 1 if value else 0)

    def set_ptr(self, token, data):
        self.pcd_write(token, "SetPtr", data, len(data))

    # The module ---------------------------------------------------------

    def entry(self):
        self.publish_variables()
        self.publish_flag_word()
        self.set_ptr(16, self.s["fixed_field"])
        self.publish_register()
        self.set_bool(27, False)
        self.publish_or_await_digest()
        status, _ = self.serve("InstallPpi", lambda: (EFI_SUCCESS, None))
        self.announced = not is_error(status)
        return EFI_SUCCESS

    def publish_variables(self):
        _, variables = self.locate("variable")
        if variables is None:
            return
        for name, guid, buffer, tokens in (
                ("VexmarSecurityConfig", SECURITY_CONFIG_GUID, SECURITY_CONFIG_BUFFER,
                 SECURITY_CONFIG_TOKENS),
                ("VBC", VBC_GUID, VBC_BUFFER, VBC_TOKENS)):
            status, data = self.get_variable(name, guid, buffer)
            if is_error(status):
                continue
            # A byte the variable does not hold is not published.
            for token, offset in tokens:
                if offset < len(data):
                    self.set8(token, data[offset])

    def publish_flag_word(self):
        word = self.s["flag_word"]
        self.set_bool(5, word & 0x0004)
        self.set_bool(17, not word & 0x0200)
        if word & 0x0018:
            self.set_bool(14, False)
        else:
            self.set_bool(14, True)
            self.set_bool(12, False)

    def publish_register(self):
        status, register = self.locate("register")
        if is_error(status) or register is None:
            return
        low_byte = self.s["register"] & 0xFF
        self.set_bool(25, low_byte & 0x04)

    def publish_digest(self, interface):
        if self.allocate_pool(HASH_CONTEXT_BYTES) is None:
            return
        self.set_ptr(26, hashlib.sha256(interface[HASH_FIELD]).digest())
        self.set_bool(27, True)

    def hash_source_notify(self):
        status, source = self.locate("hash")
        if not is_error(status) and source is not None:
            self.publish_digest(source)

    def publish_or_await_digest(self):
        status, source = self.locate("hash")
        if not is_error(status) and source is not None:
            self.publish_digest(source)
            return
        status, _ = self.serve("NotifyPpi", lambda: (EFI_SUCCESS, None))
        if is_error(status):
            return
        self.notify_registered = True
        # A callback on a PPI already installed fires at once, per instance.
        for kind, _ in list(self.ppis):
            if kind == "hash":
                self.hash_source_notify()

    def after_entry(self):
        h = self.s["hash_source"]
        if not h or h["install"] != "after":
            return
        self.phase = "notify"
        installed = self.install_hash_source()
        if self.notify_registered:
            for _ in range(installed):
                self.hash_source_notify()


def expected_report(path):
    d = Dispatch(load_scenario(path))
    status = d.entry()
    d.after_entry()
    return {
        "status": status,
        "writes": d.writes,
        "tokens": {str(t): d.tokens[t] for t in sorted(d.tokens)},
        "announced": d.announced,
        "notify_registered": d.notify_registered,
    }


def scenario_files(directory):
    return sorted(p for p in Path(directory).glob("*.json")
                  if not p.name.endswith(".expected.json"))


def expected_path(scenario):
    return scenario.with_name(scenario.stem + ".expected.json")


def dump(report):
    return json.dumps(report, indent=2) + "\n"


def main(argv):
    if len(argv) == 2 and not argv[1].startswith("--"):
        sys.stdout.write(dump(expected_report(argv[1])))
        return 0
    if len(argv) != 3 or argv[1] not in ("--write", "--check"):
        sys.stderr.write(__doc__)
        return 2
    files = scenario_files(argv[2])
    if not files:
        print(f"oracle: no scenario files in {argv[2]}", file=sys.stderr)
        return 1
    failed = 0
    for scenario in files:
        report = expected_report(scenario)
        target = expected_path(scenario)
        if argv[1] == "--write":
            target.write_text(dump(report))
            continue
        if not target.exists():
            print(f"oracle: {target.name} is missing", file=sys.stderr)
            failed += 1
        elif json.loads(target.read_text()) != report:
            print(f"oracle: {target.name} differs from what the oracle expects:\n{dump(report)}",
                  file=sys.stderr)
            failed += 1
    if argv[1] == "--check":
        print(f"oracle: {len(files) - failed} of {len(files)} expected reports reproduced")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
