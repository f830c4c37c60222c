#!/usr/bin/env bash
# Prepares a writable EDK II tree with its BaseTools built, under the build
# folder, and does nothing when the one there already came from the same
# source:
#
#   scripts/edk2-tree.sh BUILD_DIR
#
# The source is EDK2_SOURCE, a tarball of the tag or a checkout of it with its
# submodules (copied, so a user's checkout is never written to); unset, the
# tarball beside the repository (../shared/edk2/). Leaves
#   BUILD_DIR/edk2/tree                         the tree, also the WORKSPACE
#   BUILD_DIR/edk2/tree/BaseTools/Source/C/bin  GenFv, GenFw, GenFfs, ...
#   BUILD_DIR/edk2/env.sh                       `. env.sh` sets up `build`
# Exit 0 with "edk2: skipped: ..." on stderr where there is no source (so
# callers skip), 1 when preparing the tree fails.
set -euo pipefail

build_dir=$(realpath -m "${1:?usage: edk2-tree.sh BUILD_DIR}")
repo=$(cd "$(dirname "$0")/.." && pwd)
default_source="$repo/../shared/edk2/edk2-stable202508.01-subset.tar.xz"
source=${EDK2_SOURCE:-$default_source}
jobs=${JOBS:-$(nproc)}

out="$build_dir/edk2"
tree="$out/tree"
stamp="$out/tree.stamp"

if [ ! -e "$source" ]; then
  echo "edk2: skipped: no EDK II source at $source (set EDK2_SOURCE=DIR|TARBALL)" >&2
  exit 0
fi
source=$(realpath "$source")

# What identifies the source: the tarball's digest, or the checkout's path and
# commit (with a mark when its work tree differs from that commit).
if [ -d "$source" ]; then
  identity="dir $source"
  if git -C "$source" rev-parse HEAD >/dev/null 2>&1; then
    identity+=" $(git -C "$source" rev-parse HEAD)"
    [ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] || identity+=" modified"
  fi
else
  identity="tarball $(sha256sum "$source" | cut -d' ' -f1)"
fi
# How the tree is extracted and built here: bump it when that changes.
identity+=" layout 1"

# Written on every run, replaced only when its text changed.
write_env() {
  cat >"$out/env.sh.partial" <<EOF
# Sets up an EDK II build in the tree prepared by scripts/edk2-tree.sh.
# PACKAGES_PATH may name further package folders before sourcing.
export WORKSPACE="$tree"
export EDK_TOOLS_PATH="$tree/BaseTools"
export PACKAGES_PATH="\${PACKAGES_PATH:+\$PACKAGES_PATH:}$tree"
export PYTHON_COMMAND=python3
# In a function, so that edksetup.sh sees none of the caller's arguments.
scp_edk2_setup() { cd "$tree" && . ./edksetup.sh >/dev/null; cd - >/dev/null; }
scp_edk2_setup
unset -f scp_edk2_setup
EOF
  if cmp -s "$out/env.sh.partial" "$out/env.sh"; then
    rm "$out/env.sh.partial"
  else
    mv "$out/env.sh.partial" "$out/env.sh"
  fi
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$identity" ] && [ -x "$tree/BaseTools/Source/C/bin/GenFv" ]; then
  write_env
  exit 0
fi

echo "edk2: preparing the EDK II tree in $tree from $source"
rm -rf "$tree" "$stamp" "$out/env.sh"
mkdir -p "$tree"
if [ -d "$source" ]; then
  tar -C "$source" --exclude=.git --exclude=./Build -cf - . | tar -C "$tree" -xf -
else
  tar -C "$tree" --strip-components=1 -xJf "$source"
fi
for f in edksetup.sh BaseTools/GNUmakefile MdePkg/MdePkg.dec OvmfPkg/OvmfPkgIa32.dsc; do
  if [ ! -e "$tree/$f" ]; then
    echo "edk2: $source holds no $f: not an EDK II tree of the IA-32 OVMF era" >&2
    exit 1
  fi
done

echo "edk2: building BaseTools (-j $jobs)"
log="$out/basetools.log"
if ! make -C "$tree/BaseTools" -j "$jobs" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "edk2: building BaseTools failed (whole log: $log)" >&2
  exit 1
fi

write_env
echo "$identity" >"$stamp"
echo "edk2: BaseTools ready in $tree/BaseTools/Source/C/bin"
