#!/usr/bin/env bash
# The real image's line coverage by the scenario table beside the host
# build's: runs the table on the emulated target with --coverage, merges and
# checks it against the host build's gcov data (which scripts/coverage.sh
# left in the coverage build), and renders both with genhtml.
set -euo pipefail
build=${1:-build}
host_build=${2:-build-coverage}
out=${3:-build-image-coverage}
cd "$(dirname "$0")/.."
root=$PWD

rm -rf "$out"
mkdir -p "$out"
module=("$root/PeiAccess/*" "$root/SecurityConfigPei/*")
lcov --quiet --capture --directory "$host_build" --output-file "$out/host-all.info"
lcov --quiet --extract "$out/host-all.info" "${module[@]}" --output-file "$out/host.info"

rc=0
/usr/bin/python3 scripts/image_coverage.py --secpei "$build/secpei" --scenarios tests/scenarios \
  --root "$root" --out "$out/runs" --host-lcov "$out/host.info" --merged "$out/image-all.info" ||
  rc=$?
lcov --quiet --extract "$out/image-all.info" "${module[@]}" --output-file "$out/image.info"

genhtml --quiet --title "SecurityConfigPei: the IA-32 image, emulated" \
  --output-directory "$out/html/image" "$out/image.info"
genhtml --quiet --title "SecurityConfigPei: the host build (gcov)" \
  --output-directory "$out/html/host" "$out/host.info"
cat >"$out/html/index.html" <<'HTML'
<!doctype html>
<title>SecurityConfigPei coverage</title>
<h1>SecurityConfigPei: line coverage by the scenario table</h1>
<ul>
<li><a href="image/index.html">the real IA-32 image</a> (emulated, lines through the debug companion)</li>
<li><a href="host/index.html">the host build</a> (gcov, with the module's unit tests)</li>
</ul>
HTML
lcov --summary "$out/image.info" 2>&1 | sed -n 's/^ *lines\.*: /image lines: /p'
lcov --summary "$out/host.info" 2>&1 | sed -n 's/^ *lines\.*: /host lines:  /p'
echo "image-coverage: $out/html/index.html"
exit $rc
