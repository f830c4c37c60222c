#!/usr/bin/env bash
# Runs the module's unit tests and every scenario of the table on the host
# build of a coverage build directory, then reports line and branch
# coverage of the module's own source (PeiAccess/ and SecurityConfigPei/).
set -euo pipefail
build=${1:-build-coverage}
cd "$(dirname "$0")/.."

find "$build" -name '*.gcda' -delete
"$build"/tests/module/module_tests --gtest_brief=1 >/dev/null
shopt -s nullglob
ran=0
for s in tests/scenarios/*.json; do
  case "$s" in *.expected.json) continue ;; esac
  ran=$((ran + 1))
  # A scenario may be meant to fail (exit 1); only a crash or bad input matters here.
  rc=0; "$build"/secpei run "$s" --target host --json >/dev/null || rc=$?
  [ "$rc" -le 1 ] || { echo "coverage: $s: exit $rc" >&2; exit 1; }
done
echo "coverage: module unit tests and $ran scenario files"

filters=(--root . --filter 'PeiAccess/' --filter 'SecurityConfigPei/'
         --exclude-unreachable-branches --exclude-throw-branches)
gcovr "${filters[@]}" --txt "$build/coverage-lines.txt" "$build" >/dev/null
gcovr "${filters[@]}" --branches --txt "$build/coverage-branches.txt" "$build" >/dev/null
cat "$build/coverage-lines.txt" "$build/coverage-branches.txt"
