#!/usr/bin/env bash
# The release bundle: the image, its FFS file, DEPEX and UI name, the
# binary-module description, the debug files (the ELF copy gdb reads, the PE
# companion, the link map), the integration section of the README and
# SHA256SUMS, as one tar.gz that is the same bytes for the same commit
# wherever it was checked out (sorted names, the commit's time or
# SOURCE_DATE_EPOCH, no owners, fixed modes, gzip without a timestamp; the
# build keeps the checkout's path out of the files themselves).
#   scripts/dist.sh BUILD_DIR [OUT_DIR]   (OUT_DIR defaults to BUILD_DIR)
set -euo pipefail
build=$1
out_dir=${2:-$1}
top=$(cd "$(dirname "$0")/.." && pwd)
name=SecurityConfigPei
version=$(sed -n 's/^ *VERSION_STRING *= *//p' "$build/$name.inf")
[ -n "$version" ] || { echo "dist: no VERSION_STRING in $build/$name.inf" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name-$version"
mkdir "$dir"
chmod 0755 "$dir"
for ext in efi ffs depex ui inf dec debug debug.elf map; do
  [ -f "$build/$name.$ext" ] || { echo "dist: $build/$name.$ext is missing: make build first" >&2; exit 1; }
  cp "$build/$name.$ext" "$dir/"
done
awk '/^## /{inside = ($0 == "## Putting the module into a platform")} inside' \
  "$top/README.md" >"$dir/INTEGRATION.md"
[ -s "$dir/INTEGRATION.md" ] || { echo "dist: README has no integration section" >&2; exit 1; }
chmod 0644 "$dir"/*
(cd "$dir" && LC_ALL=C sha256sum $(LC_ALL=C ls) >SHA256SUMS)
chmod 0644 "$dir/SHA256SUMS"

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)}
bundle="$out_dir/$name-$version.tar.gz"
LC_ALL=C tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$stage" -cf - "$name-$version" | gzip -9n >"$bundle.partial"
mv "$bundle.partial" "$bundle"
echo "$bundle"
