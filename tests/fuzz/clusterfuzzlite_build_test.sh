#!/bin/bash
# .clusterfuzzlite/build.sh under the variables ClusterFuzzLite and OSS-Fuzz
# set for an AddressSanitizer libFuzzer build, here with clang-14: every
# fuzzer must land in OUT, carry the sanitizer CFLAGS asked for, need none of
# the build's libraries at run time, and run a few hundred inputs.
#     clusterfuzzlite_build_test.sh [REPO]   (a full clang build: `make clusterfuzzlite-test`)
set -u
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/out" "$tmp/work"

flags="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
flags="$flags -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
if ! (cd "$repo" && env CC=clang-14 CXX=clang++-14 CFLAGS="$flags" \
      CXXFLAGS="$flags -stdlib=libc++" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
      SANITIZER=address FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64 \
      OUT="$tmp/out" WORK="$tmp/work" SRC="$(dirname "$repo")" \
      bash .clusterfuzzlite/build.sh) >"$tmp/build.log" 2>&1; then
  tail -n 40 "$tmp/build.log"
  echo "FAIL build.sh"
  exit 1
fi

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

for fuzzer in module_fuzzer pe_reader_fuzzer scenario_parser_fuzzer volume_reader_fuzzer \
  volume_editor_fuzzer; do
  bin="$tmp/out/$fuzzer"
  if [ ! -x "$bin" ]; then
    fail "$fuzzer: not in OUT"
    continue
  fi
  nm "$bin" | grep -q ' __asan_init$' || fail "$fuzzer: no AddressSanitizer from CFLAGS"
  needed=$(readelf -d "$bin" | grep NEEDED)
  grep -Eq 'libfmt|libcrypto|libssl' <<<"$needed" && fail "$fuzzer: needs $needed"

  args=(-runs=300 -seed=1)
  [ -f "$tmp/out/$fuzzer.dict" ] && args+=("-dict=$tmp/out/$fuzzer.dict")
  corpus=()
  if [ -f "$tmp/out/${fuzzer}_seed_corpus.zip" ]; then
    mkdir -p "$tmp/seeds/$fuzzer"
    unzip -q "$tmp/out/${fuzzer}_seed_corpus.zip" -d "$tmp/seeds/$fuzzer"
    corpus=("$tmp/seeds/$fuzzer")
  fi
  (cd "$tmp" && "$bin" "${args[@]}" "${corpus[@]}") >"$tmp/$fuzzer.log" 2>&1 ||
    { tail -n 20 "$tmp/$fuzzer.log"; fail "$fuzzer: run failed"; }
  grep -q '^Done 300 runs' "$tmp/$fuzzer.log" || fail "$fuzzer: did not run 300 inputs"
done

# Every compile took the service's flags, and only those: its one sanitizer,
# not ours beside it, and not the libc++ the distribution's libraries lack.
commands="$tmp/work/secpei-fuzz-build/compile_commands.json"
total=$(grep -c '"command"' "$commands")
[ "$total" -gt 0 ] || fail "no compile commands"
[ "$(grep '"command"' "$commands" | grep -c -- '-fsanitize-address-use-after-scope')" -eq "$total" ] ||
  fail "compiles without CFLAGS/CXXFLAGS"
grep -q -- '-fsanitize=address,undefined' "$commands" && fail "the project's own sanitizers added"
grep -q -- '-stdlib=libc++' "$commands" && fail "-stdlib=libc++ kept"

[ -f "$tmp/out/scenario_parser_fuzzer.dict" ] || fail "no dictionary beside the scenario parser"
unzip -l "$tmp/out/scenario_parser_fuzzer_seed_corpus.zip" 2>/dev/null | grep -q ' default.json$' ||
  fail "the scenario parser's seeds lack the default scenario"

unzip -l "$tmp/out/volume_reader_fuzzer_seed_corpus.zip" 2>/dev/null | grep -q ' nested.fd$' ||
  fail "the volume reader's seeds lack the nested firmware image"

[ "$failures" -eq 0 ] || exit 1
echo "clusterfuzzlite build: 5 fuzzers in OUT, each ran 300 inputs"
