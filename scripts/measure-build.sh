#!/usr/bin/env bash
# Clean-build figures of a fresh clone of this checkout's HEAD: the wall and
# CPU time of `make run` (or `make test`), the compiler cache off, the package
# installs done beforehand and left out. Prints one line per run with the
# load average the machine had before, during (lowest and highest of the
# one-minute figure, sampled every 5 s) and after, and the build's steps
# and their summed time from Ninja's log.
#
#   scripts/measure-build.sh [-t run|test] [-c CPUS] [-j JOBS] [-n RUNS] [-w DIR]
#                            [-f CMAKE_FLAGS]
#
#   -t  the make target (default run)
#   -c  the CPUs to pin the build to, as taskset takes them (default: all)
#   -j  parallel jobs (default: as many as the CPUs in -c)
#   -n  clean builds in a row (default 1), each from an empty build folder
#   -w  where the clone goes (default: a new temporary folder); removed after
#   -f  configure flags, as `make CMAKE_FLAGS=...` takes them: what one of the
#       build's choices is worth, e.g. -f -DSECPEI_TOOL_UNITY_BUILD=OFF
#
# Commits only: the clone has nothing of the working tree's changes. The EDK
# II source is the checkout's (EDK2_SOURCE, or ../shared/edk2/ beside it).
set -euo pipefail

target=run cpus= jobs= runs=1 work= flags=
while getopts "t:c:j:n:w:f:" opt; do
  case $opt in
    t) target=$OPTARG ;;
    c) cpus=$OPTARG ;;
    j) jobs=$OPTARG ;;
    n) runs=$OPTARG ;;
    w) work=$OPTARG ;;
    f) flags=$OPTARG ;;
    *) sed -n '9,19p' "$0" >&2; exit 2 ;;
  esac
done
case $target in run | test) ;; *) echo "measure-build: -t takes run or test" >&2; exit 2 ;; esac
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "measure-build: -n takes a positive count" >&2; exit 2; }

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  count=$(taskset -c "$cpus" nproc)
else
  count=$(nproc)
fi
jobs=${jobs:-$count}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "measure-build: -j takes a positive count" >&2; exit 2; }

edk2=${EDK2_SOURCE:-$repo/../shared/edk2/edk2-stable202508.01-subset.tar.xz}
edk2_arg=()
[ -e "$edk2" ] && edk2_arg=(EDK2_SOURCE="$(realpath "$edk2")")

if [ -n "$work" ]; then
  mkdir -p "$work"
  work=$(mktemp -d "$(realpath "$work")/measure-build.XXXXXX")
else
  work=$(mktemp -d)
fi
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

clone=$work/clone
git clone -q --no-hardlinks "$repo" "$clone"
commit=$(git -C "$clone" rev-parse --short HEAD)
bash "$clone/scripts/deps.sh"

load() { cut -d' ' -f1 /proc/loadavg; }

echo "measure-build: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, make $target," \
     "${cpus:-all} CPUs ($count), $jobs jobs, compiler cache off${flags:+, $flags}"
for run in $(seq "$runs"); do
  rm -rf "$clone/build"
  before=$(load)
  : >"$work/load"
  (while sleep 5; do load >>"$work/load"; done) &
  sampler=$!
  start=$(date +%s.%N)
  if ! CCACHE_DISABLE=1 /usr/bin/time -f "%U %S" -o "$work/times" \
      "${pin[@]}" make -C "$clone" "$target" JOBS="$jobs" CMAKE_FLAGS="$flags" "${edk2_arg[@]}" >"$work/make.log" 2>&1; then
    tail -n 30 "$work/make.log" >&2
    echo "measure-build: make $target failed (run $run)" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
  after=$(load)
  read -r user sys <"$work/times"
  during=$(sort -n "$work/load" | sed -n '1p;$p' | paste -sd- -)
  tests=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/, the tests \1 s/p' "$work/make.log")
  steps=$(awk -F'\t' 'NR > 1 { n++; t += ($2 - $1) / 1000 } END { printf "%d steps, %.0f s summed", n, t }' \
    "$clone/build/.ninja_log")
  awk -v run="$run" -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v b="$before" \
      -v d="${during:-none}" -v a="$after" -v st="$steps$tests" 'BEGIN {
    w = e - s; printf "run %d: wall %d min %04.1f s (%.1f s), CPU %.1f min (user %.0f s, sys %.0f s), load %s, %s, %s; %s\n",
      run, int(w / 60), w - 60 * int(w / 60), w, (u + y) / 60, u, y, b, d, a, st }'
done
