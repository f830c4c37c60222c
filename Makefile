# Set-up and everyday commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
IMAGE_COVERAGE ?= build-image-coverage
FUZZ_SECONDS ?= 20
# The EDK II build under build/ runs as many jobs as the rest of the build.
export JOBS

.PHONY: all deps configure build edk2-tree platform image dist run test fuzz-targets fuzz clusterfuzzlite-test coverage image-coverage bench format clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(EDK2_SOURCE),-DEDK2_SOURCE=$(abspath $(EDK2_SOURCE))) $(CMAKE_FLAGS) >/dev/null

# Everything but the tests: the tool, the image and its packaging, the OVMF
# firmware for --target ovmf, the EDK II tree.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The EDK II tree and its BaseTools under $(BUILD)/edk2/ (EDK2_SOURCE=DIR|TARBALL
# names the source; nothing happens where there is none).
edk2-tree: configure
	@cmake --build $(BUILD) -j $(JOBS) --target edk2_tree

# The EDK II platform that takes the module's bundle (Platform/), in
# $(BUILD)/platform/; part of `make build` where the EDK II source is there.
platform: configure
	@cmake --build $(BUILD) -j $(JOBS) --target platform

image: configure
	@cmake --build $(BUILD) -j $(JOBS) --target image

# The release bundle, build/SecurityConfigPei-VERSION.tar.gz: the same bytes
# for the same commit.
dist: build
	@bash scripts/dist.sh $(BUILD)

# Only what the run needs: the tool, the image and its packaging.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target run_prerequisites
	$(BUILD)/secpei run

# Everything `build` builds, the tests and the sanitized libraries, in one
# graph so that the two share the cores.
test: configure
	@cmake --build $(BUILD) -j $(JOBS) --target all tests/all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The figures of `secpei bench`, measured on this machine (not part of `make test`).
bench: build
	$(BUILD)/secpei bench

# libFuzzer targets in a clang build of their own (not part of `make test`).
fuzz-targets:
	@SECPEI_FUZZ_DEPS=1 bash scripts/deps.sh
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DSECPEI_FUZZ_TARGETS=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS, keeping its corpus between runs.
# The PE reader starts from the built image (random bytes seldom spell a PE),
# the volume reader from the built FFS file and a small nested firmware image,
# the volume editor from that image behind edits that insert, retype and empty,
# the scenario parser from the scenario table and a dictionary of its keys.
fuzz: fuzz-targets image
	@mkdir -p $(FUZZ_BUILD)/artifacts $(FUZZ_BUILD)/seeds/pe_reader_fuzzer \
	  $(FUZZ_BUILD)/seeds/scenario_parser_fuzzer
	@cp $(BUILD)/SecurityConfigPei.efi $(FUZZ_BUILD)/seeds/pe_reader_fuzzer/
	@mkdir -p $(FUZZ_BUILD)/seeds/volume_reader_fuzzer
	@cp $(BUILD)/SecurityConfigPei.ffs $(FUZZ_BUILD)/seeds/volume_reader_fuzzer/
	@python3 tests/fv/firmware_bytes.py $(FUZZ_BUILD)/seeds/volume_reader_fuzzer/nested.fd
	@mkdir -p $(FUZZ_BUILD)/seeds/volume_editor_fuzzer
	@python3 tests/fv/firmware_bytes.py --edits $(FUZZ_BUILD)/seeds/volume_editor_fuzzer/nested.edit
	@cp $$(ls tests/scenarios/*.json | grep -v '\.expected\.json$$') \
	  $(FUZZ_BUILD)/seeds/scenario_parser_fuzzer/
	@for f in $(FUZZ_BUILD)/fuzz/*_fuzzer; do \
	  name=$$(basename $$f); mkdir -p $(FUZZ_BUILD)/corpus/$$name $(FUZZ_BUILD)/seeds/$$name; \
	  dict=tools/fuzz/targets/$$name.dict; [ -f $$dict ] && dict=-dict=$$dict || dict=; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$dict \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$name- \
	    $(FUZZ_BUILD)/corpus/$$name $(FUZZ_BUILD)/seeds/$$name || exit 1; \
	done

# .clusterfuzzlite/build.sh as ClusterFuzzLite and OSS-Fuzz run it, here with
# clang-14 and a temporary OUT; a full clang build of its own, so not part of
# `make test`.
clusterfuzzlite-test:
	@SECPEI_FUZZ_DEPS=1 bash scripts/deps.sh
	@JOBS=$(JOBS) bash tests/fuzz/clusterfuzzlite_build_test.sh .

# Line and branch coverage of the module's host build by the scenario table
# and the module's unit tests.
coverage:
	@SECPEI_COVERAGE_DEPS=1 bash scripts/deps.sh
	@cmake -S . -B $(COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSECPEI_COVERAGE=ON >/dev/null
	@cmake --build $(COVERAGE_BUILD) -j $(JOBS) --target all module_tests
	@bash scripts/coverage.sh $(COVERAGE_BUILD)

# The real image's line coverage by the same scenario table, beside the host
# build's: lcov tracefiles and genhtml reports in $(IMAGE_COVERAGE)/.
image-coverage: build coverage
	@bash scripts/image-coverage.sh $(BUILD) $(COVERAGE_BUILD) $(IMAGE_COVERAGE)

format:
	@SECPEI_FORMAT_DEPS=1 bash scripts/deps.sh
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.hpp')

# Every build folder the targets above make.
clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(COVERAGE_BUILD) $(IMAGE_COVERAGE)
