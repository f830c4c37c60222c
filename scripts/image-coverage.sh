#!/usr/bin/env bash
# The real image's line, function and branch coverage by the scenario table
# beside the host build's: runs the table on the emulated target with
# --coverage, merges and checks it against the host build's gcov data (which
# scripts/coverage.sh left in the coverage build), and renders both with
# genhtml. A host build without gcov data (not a coverage build, or
# coverage.sh not yet run) leaves the image's coverage alone, said so.
set -euo pipefail
build=${1:-build}
host_build=${2:-build-coverage}
out=${3:-build-image-coverage}
cd "$(dirname "$0")/.."
root=$PWD

rm -rf "$out"
mkdir -p "$out"
module=("$root/PeiAccess/*" "$root/SecurityConfigPei/*")
# lcov and genhtml drop branch records unless asked to keep them.
branches=(--rc lcov_branch_coverage=1)
host=()
if [ -n "$(find "$host_build" -name '*.gcda' -print -quit 2>/dev/null)" ]; then
  lcov --quiet "${branches[@]}" --capture --directory "$host_build" --output-file "$out/host-all.info"
  lcov --quiet "${branches[@]}" --extract "$out/host-all.info" "${module[@]}" --output-file "$out/host.info"
  host=(--host-lcov "$out/host.info")
else
  echo "image-coverage: no gcov data in $host_build (make coverage writes it): the image alone"
fi

rc=0
/usr/bin/python3 scripts/image_coverage.py --secpei "$build/secpei" --scenarios tests/scenarios \
  --root "$root" --out "$out/runs" "${host[@]}" --merged "$out/image-all.info" ||
  rc=$?
lcov --quiet "${branches[@]}" --extract "$out/image-all.info" "${module[@]}" --output-file "$out/image.info"

genhtml --quiet --branch-coverage --title "SecurityConfigPei: the IA-32 image, emulated" \
  --output-directory "$out/html/image" "$out/image.info"
host_item=
if [ ${#host[@]} -gt 0 ]; then
  genhtml --quiet --branch-coverage --title "SecurityConfigPei: the host build (gcov)" \
    --output-directory "$out/html/host" "$out/host.info"
  host_item='<li><a href="host/index.html">the host build</a> (gcov, with the module'"'"'s unit tests)</li>'
fi
cat >"$out/html/index.html" <<HTML
<!doctype html>
<title>SecurityConfigPei coverage</title>
<h1>SecurityConfigPei: coverage by the scenario table</h1>
<ul>
<li><a href="image/index.html">the real IA-32 image</a> (emulated: lines through the debug companion, branches from its conditional jumps)</li>
$host_item
</ul>
HTML
summary() { lcov "${branches[@]}" --summary "$2" 2>&1 | sed -n "s/^ *\(lines\|functions\|branches\)\.*: /$1 \1: /p"; }
summary image "$out/image.info"
[ ${#host[@]} -eq 0 ] || summary host "$out/host.info"
echo "image-coverage: $out/html/index.html"
exit $rc
