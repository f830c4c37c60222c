#!/bin/bash -eu
# Builds the libFuzzer targets as ClusterFuzzLite and OSS-Fuzz expect: run by
# their `compile` step from the repository root with CC, CXX, CFLAGS and
# CXXFLAGS (the sanitizer and coverage instrumentation of this build),
# LIB_FUZZING_ENGINE (what provides main) and OUT (where the fuzzers go) set.
# Each fuzzer lands in $OUT with its dictionary and seed corpus beside it.
# tests/fuzz/clusterfuzzlite_build_test.sh runs it locally (`make clusterfuzzlite-test`).

src=$(pwd)
build=${WORK:-$(mktemp -d)}/secpei-fuzz-build
rm -rf "$build"
mkdir -p "$build"

# The distribution's libraries are built against libstdc++, and the targets
# use C++20 thread support that not every libc++ offers; the services ask
# for libc++ in CXXFLAGS.
export CXXFLAGS="${CXXFLAGS//-stdlib=libc++/}"

# The fuzzers run in an image of their own, without the build's libraries:
# fmt from its headers alone, OpenSSL's static libcrypto.
mkdir -p "$build/fmt"
cat >"$build/fmt/fmt-config.cmake" <<'CMAKE'
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
CMAKE

# Build type None: the optimisation and debug flags are the service's.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DSECPEI_FUZZ_TARGETS=ON -DSECPEI_FUZZ_FLAGS_FROM_ENVIRONMENT=ON \
  -DSECPEI_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DOPENSSL_USE_STATIC_LIBS=TRUE -Dfmt_DIR="$build/fmt" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

for fuzzer in "$build"/fuzz/*_fuzzer; do
  cp "$fuzzer" "$OUT/"
done
cp tools/fuzz/targets/*.dict "$OUT/"
# The scenario parser starts from the scenario table. The PE reader has no
# seed here: the image needs the IA-32 toolchain this build leaves out.
rm -f "$OUT/scenario_parser_fuzzer_seed_corpus.zip"
find tests/scenarios -name '*.json' ! -name '*.expected.json' -print0 |
  xargs -0 zip -q -j "$OUT/scenario_parser_fuzzer_seed_corpus.zip"
# The volume reader starts from a small firmware image with every kind of
# nesting, written by the tests' own builder.
rm -f "$OUT/volume_reader_fuzzer_seed_corpus.zip"
python3 tests/fv/firmware_bytes.py "$build/nested.fd"
zip -q -j "$OUT/volume_reader_fuzzer_seed_corpus.zip" "$build/nested.fd"
# The volume editor starts from the same image behind edits that insert,
# retype and empty.
rm -f "$OUT/volume_editor_fuzzer_seed_corpus.zip"
python3 tests/fv/firmware_bytes.py --edits "$build/nested.edit"
zip -q -j "$OUT/volume_editor_fuzzer_seed_corpus.zip" "$build/nested.edit"
