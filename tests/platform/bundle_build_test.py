#!/usr/bin/env python3
"""The release bundle alone in an EDK II build: a minimal platform of this
test's own, written by the README's integration section and nothing of the
project but the bundle from `make dist` (dist.sh), builds with BaseTools;
GenFds's FFS file of the module is the bundle's .ffs byte for byte, State
included (a standalone file as GenFfs writes it, 0x07); and the numbering
check passes on the build's AutoGen.h of the platform's own PEIM.

    bundle_build_test.py DIST_SH BUILD_DIR EDK2_TREE CHECKER

Exits 77 (skipped) where there is no EDK II tree with BaseTools.
"""

import os
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

SKIPPED = 77
MODULE = "A3FF317D-47C0-41B6-88CE-933EDE654F57"
TOKEN_SPACE = "gBoardSecurityConfigTokenSpaceGuid"
FILLERS = [1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 13, 15, 18]
FV_ATTRIBUTES = """ERASE_POLARITY     = 1
MEMORY_MAPPED      = TRUE
STICKY_WRITE       = TRUE
LOCK_CAP           = TRUE
LOCK_STATUS        = TRUE
WRITE_DISABLED_CAP = TRUE
WRITE_ENABLED_CAP  = TRUE
WRITE_STATUS       = TRUE
WRITE_LOCK_CAP     = TRUE
WRITE_LOCK_STATUS  = TRUE
READ_DISABLED_CAP  = TRUE
READ_ENABLED_CAP   = TRUE
READ_STATUS        = TRUE
READ_LOCK_CAP      = TRUE
READ_LOCK_STATUS   = TRUE
"""


def module_pcds(dec):
    """(name, DSC value) of each PCD the bundle's declaration lists."""
    out = []
    for line in dec.splitlines():
        line = line.strip()
        if line.startswith(f"{TOKEN_SPACE}.PcdToken"):
            name, default, kind, _ = line.split("|")
            value = f"{default}|VOID*|{len(default.split(','))}" if kind == "VOID*" else default
            out.append((name.split(".")[1], value))
    return out


def write_platform(ws, pcds):
    pkg = ws / "MinPkg"
    (pkg / "TokenNumbers").mkdir(parents=True)
    fillers = [(f"PcdToken{n:02d}Filler", "0") for n in FILLERS]
    every = sorted(pcds + fillers)
    (pkg / "MinPkg.dec").write_text(
        "[Defines]\n  DEC_SPECIFICATION = 0x00010005\n  PACKAGE_NAME = MinPkg\n"
        "  PACKAGE_GUID = 3F43E739-1F7B-4466-981B-AE33191A5F30\n  PACKAGE_VERSION = 0.1\n\n"
        "[PcdsDynamic]\n" +
        "".join(f"  {TOKEN_SPACE}.{n}|0|UINT32|0x{0x2000 + i:08X}\n"
                for i, (n, _) in enumerate(fillers)))
    (pkg / "TokenNumbers" / "TokenNumbers.c").write_text(
        "#include <PiPei.h>\n\nEFI_STATUS\nEFIAPI\nTokenNumbersEntry (\n"
        "  IN EFI_PEI_FILE_HANDLE     FileHandle,\n  IN CONST EFI_PEI_SERVICES  **PeiServices\n"
        "  )\n{\n  return EFI_SUCCESS;\n}\n")
    (pkg / "TokenNumbers" / "TokenNumbers.inf").write_text(
        "[Defines]\n  INF_VERSION = 0x00010005\n  BASE_NAME = TokenNumbers\n"
        "  FILE_GUID = EB4B55F1-D2C5-4A91-AD52-E6C4B00B1E64\n  MODULE_TYPE = PEIM\n"
        "  VERSION_STRING = 1.0\n  ENTRY_POINT = TokenNumbersEntry\n\n"
        "[Sources]\n  TokenNumbers.c\n\n"
        "[Packages]\n  MdePkg/MdePkg.dec\n  SecurityConfigPei/SecurityConfigPei.dec\n"
        "  MinPkg/MinPkg.dec\n\n"
        "[LibraryClasses]\n  PeimEntryPoint\n  PcdLib\n\n"
        "[Pcd]\n" + "".join(f"  {TOKEN_SPACE}.{n}\n" for n, _ in every) +
        "\n[Depex]\n  TRUE\n")
    libraries = {
        "PeimEntryPoint": "MdePkg/Library/PeimEntryPoint/PeimEntryPoint.inf",
        "BaseLib": "MdePkg/Library/BaseLib/BaseLib.inf",
        "BaseMemoryLib": "MdePkg/Library/BaseMemoryLib/BaseMemoryLib.inf",
        "DebugLib": "MdePkg/Library/BaseDebugLibNull/BaseDebugLibNull.inf",
        "PcdLib": "MdePkg/Library/PeiPcdLib/PeiPcdLib.inf",
        "PeiServicesLib": "MdePkg/Library/PeiServicesLib/PeiServicesLib.inf",
        "PeiServicesTablePointerLib":
            "MdePkg/Library/PeiServicesTablePointerLibIdt/PeiServicesTablePointerLibIdt.inf",
        "MemoryAllocationLib": "MdePkg/Library/PeiMemoryAllocationLib/PeiMemoryAllocationLib.inf",
        "HobLib": "MdePkg/Library/PeiHobLib/PeiHobLib.inf",
        "RegisterFilterLib": "MdePkg/Library/RegisterFilterLibNull/RegisterFilterLibNull.inf",
        "StackCheckLib": "MdePkg/Library/StackCheckLibNull/StackCheckLibNull.inf",
    }
    (pkg / "MinPkg.dsc").write_text(
        "[Defines]\n  PLATFORM_NAME = Min\n  PLATFORM_GUID = 6E1C2F1E-8B1A-4D8A-9B57-2B8E5C4D7A10\n"
        "  PLATFORM_VERSION = 0.1\n  DSC_SPECIFICATION = 0x00010005\n"
        "  OUTPUT_DIRECTORY = Build/Min\n  SUPPORTED_ARCHITECTURES = IA32\n"
        "  BUILD_TARGETS = DEBUG\n  SKUID_IDENTIFIER = DEFAULT\n"
        "  FLASH_DEFINITION = MinPkg/MinPkg.fdf\n\n"
        "[LibraryClasses]\n" + "".join(f"  {k}|{v}\n" for k, v in libraries.items()) +
        "\n[PcdsDynamicDefault]\n" + "".join(f"  {TOKEN_SPACE}.{n}|{v}\n" for n, v in every) +
        "\n[Components.IA32]\n  SecurityConfigPei/SecurityConfigPei.inf\n"
        "  MinPkg/TokenNumbers/TokenNumbers.inf\n")
    (pkg / "MinPkg.fdf").write_text(
        "[FV.PEIFV]\nBlockSize          = 0x1000\nFvAlignment        = 16\n" + FV_ATTRIBUTES +
        "\nINF  MinPkg/TokenNumbers/TokenNumbers.inf\nINF  SecurityConfigPei/SecurityConfigPei.inf\n\n"
        "[Rule.Common.PEIM]\n  FILE PEIM = $(NAMED_GUID) {\n"
        "     PEI_DEPEX PEI_DEPEX Optional        $(INF_OUTPUT)/$(MODULE_NAME).depex\n"
        "     PE32      PE32   Align=Auto         $(INF_OUTPUT)/$(MODULE_NAME).efi\n"
        "     UI       STRING=\"$(MODULE_NAME)\" Optional\n  }\n\n"
        "[Rule.Common.PEIM.BINARY]\n  FILE PEIM = $(NAMED_GUID) {\n"
        "    PEI_DEPEX PEI_DEPEX Optional  |.depex\n"
        "    PE32      PE32      Align = Auto |.efi\n"
        "    UI        STRING=\"$(MODULE_NAME)\" Optional\n"
        "    VERSION   STRING=\"$(INF_VERSION)\" Optional BUILD_NUM=$(BUILD_NUMBER)\n  }\n")


def main(dist, build_dir, tree, checker):
    tree = Path(tree).resolve()
    if not (tree / "BaseTools" / "Source" / "C" / "bin" / "GenFfs").is_file():
        print(f"skipped: no EDK II tree with BaseTools at {tree} (no EDK II source)")
        return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        bundle = subprocess.run(["bash", dist, build_dir, str(tmp)], capture_output=True,
                                text=True, check=True).stdout.strip()
        ws = tmp / "ws"
        module = ws / "SecurityConfigPei"
        module.mkdir(parents=True)
        # README, step 1: the bundle, unchanged, as a folder named SecurityConfigPei.
        with tarfile.open(bundle) as tar:
            for member in tar.getmembers():
                member.name = member.name.split("/", 1)[1] if "/" in member.name else ""
                if member.name and member.isfile():
                    tar.extract(member, module)
        write_platform(ws, module_pcds((module / "SecurityConfigPei.dec").read_text()))
        script = (f'export WORKSPACE="{ws}" EDK_TOOLS_PATH="{tree}/BaseTools" '
                  f'PACKAGES_PATH="{ws}:{tree}" PYTHON_COMMAND=python3 CONF_PATH="{ws}/Conf"\n'
                  f'mkdir -p "$CONF_PATH" && cd "{tree}" && . ./edksetup.sh >/dev/null && cd "{ws}"\n'
                  f'build -a IA32 -t GCC5 -b DEBUG -n {os.environ.get("JOBS", "4")} '
                  f'-p MinPkg/MinPkg.dsc\n')
        built = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                               timeout=900)
        if built.returncode != 0:
            failures.append(f"the minimal platform did not build:\n{built.stdout[-4000:]}"
                            f"\n{built.stderr[-2000:]}")
        else:
            out = ws / "Build" / "Min" / "DEBUG_GCC5"
            made = out / "FV" / "Ffs" / f"{MODULE}SecurityConfigPei" / f"{MODULE}.ffs"
            shipped = (module / "SecurityConfigPei.ffs").read_bytes()
            ffs = made.read_bytes() if made.is_file() else b""
            if ffs != shipped:
                differ = next((i for i, (a, b) in enumerate(zip(ffs, shipped)) if a != b),
                              min(len(ffs), len(shipped)))
                failures.append(f"GenFds's FFS {made} ({len(ffs)} bytes) is not the bundle's "
                                f"({len(shipped)} bytes): first difference at byte 0x{differ:X}")
            autogen = out / "IA32" / "MinPkg" / "TokenNumbers" / "TokenNumbers" / "DEBUG" / "AutoGen.h"
            checked = subprocess.run([sys.executable, checker, str(module / "SecurityConfigPei.dec"),
                                      str(autogen)], capture_output=True, text=True)
            if checked.returncode != 0:
                failures.append(f"the numbering check failed:\n{checked.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
