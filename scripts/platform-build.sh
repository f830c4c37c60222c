#!/usr/bin/env bash
# Builds the platform that judges the module (Platform/SecurityConfigPlatformPkg)
# in the EDK II tree under the build folder, with the module taken from the
# build's bundle files exactly as they ship:
#
#   scripts/platform-build.sh BUILD_DIR
#
# Leaves in BUILD_DIR/platform/: SecurityConfigPlatform_CODE.fd and _VARS.fd,
# platform.json (what a run needs to know: the module's file, the debug files
# of the core and of the PCD PEIM), build.log. EDK II's own build is
# incremental; this script runs again only when an input changed (CMake
# tracks them). Exit 0 with "platform: skipped: ..." where there is no EDK II
# source, 1 when the build or the numbering check fails.
set -euo pipefail

build_dir=$(realpath -m "${1:?usage: platform-build.sh BUILD_DIR}")
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
out="$build_dir/platform"
mkdir -p "$out"

bash "$repo/scripts/edk2-tree.sh" "$build_dir"
if [ ! -f "$build_dir/edk2/env.sh" ]; then
  echo "platform: skipped: no EDK II tree (see the message above)" >&2
  exit 0
fi

# The bundle as a package of its own, named as its description expects;
# files are replaced only when their bytes changed, so that EDK II's build
# sees nothing new when nothing is.
bundle="$out/packages/SecurityConfigPei"
mkdir -p "$bundle"
for ext in inf dec efi depex ui; do
  f="$build_dir/SecurityConfigPei.$ext"
  cmp -s "$f" "$bundle/SecurityConfigPei.$ext" || cp "$f" "$bundle/SecurityConfigPei.$ext"
done

export PACKAGES_PATH="$repo/Platform:$out/packages"
# EDK II's set-up reads variables it may not find set.
set +u
# shellcheck disable=SC1091
. "$build_dir/edk2/env.sh"
set -u

# BaseTools resolves some paths against the working directory first.
cd "$WORKSPACE"
log="$out/build.log"
echo "platform: building SecurityConfigPlatformPkg (DEBUG, -n $jobs)"
if ! build -a IA32 -t GCC5 -b DEBUG -n "$jobs" \
    -p SecurityConfigPlatformPkg/SecurityConfigPlatformPkg.dsc >"$log" 2>&1; then
  grep -E "error|Error|ERROR" "$log" | head -n 20 >&2 || true
  echo "platform: the EDK II build failed (whole log: $log)" >&2
  exit 1
fi

edk2_out="$WORKSPACE/Build/SecurityConfigPlatform/DEBUG_GCC5"
autogen="$edk2_out/IA32/SecurityConfigPlatformPkg/ScenarioPei/ScenarioPei/DEBUG/AutoGen.h"
database="$edk2_out/IA32/MdeModulePkg/Universal/PCD/Pei/Pcd/OUTPUT/PEIPcdDataBase.raw"
if ! python3 "$repo/Platform/SecurityConfigPlatformPkg/Scripts/CheckTokenNumbers.py" \
    "$bundle/SecurityConfigPei.dec" "$autogen" "$database"; then
  echo "platform: the build numbers the module's PCDs otherwise than the module writes them" >&2
  exit 1
fi

for part in CODE VARS; do
  src="$edk2_out/FV/OVMF_$part.fd"
  cmp -s "$src" "$out/SecurityConfigPlatform_$part.fd" || cp "$src" "$out/SecurityConfigPlatform_$part.fd"
done
# Where the core runs from (the PEI volume is decompressed to its base in RAM
# and the core is never shadowed here), for gdb.
core_base=$(sed -n 's/^PeiCore (.*BaseAddress=\(0x[0-9a-fA-F]*\).*/\1/p' "$edk2_out/FV/PEIFV.Fv.map")
cat >"$out/platform.json.partial" <<JSON
{
  "module_file": "$(sed -n 's/^ *FILE_GUID *= *//p' "$bundle/SecurityConfigPei.inf" | tr -d '\r')",
  "code": "$out/SecurityConfigPlatform_CODE.fd",
  "vars": "$out/SecurityConfigPlatform_VARS.fd",
  "pei_core_debug": "$edk2_out/IA32/MdeModulePkg/Core/Pei/PeiMain/DEBUG/PeiCore.debug",
  "pei_core_base": $((core_base)),
  "pcd_peim_debug": "$edk2_out/IA32/MdeModulePkg/Universal/PCD/Pei/Pcd/DEBUG/PcdPeim.debug",
  "scenario_peim_debug": "$edk2_out/IA32/SecurityConfigPlatformPkg/ScenarioPei/ScenarioPei/DEBUG/ScenarioPei.debug",
  "build_output": "$edk2_out"
}
JSON
mv "$out/platform.json.partial" "$out/platform.json"
echo "platform: $out/SecurityConfigPlatform_CODE.fd"
