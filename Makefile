# Zandrith: the two commands a new machine needs are `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE := $(BUILD)/release
ASAN := $(BUILD)/asan
CMAKE_FLAGS ?=
CTEST_FLAGS := --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps configure release programs install uninstall asan test test-release test-asan test-large lint bench demo fuzz fuzz-coverage clean

all: release

deps:
	@./scripts/install-deps.sh

# Configured every time: folders and fragments are picked up as they appear.
configure: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

release: configure
	cmake --build $(RELEASE) -j $(JOBS)

# What an install copies, and only that: the programs, their manual pages
# and completion, and the window's desktop files and resources.
programs: configure
	cmake --build $(RELEASE) -j $(JOBS) --target programs

# The programs stripped, under PREFIX (/usr/local unless given; staged
# under DESTDIR when that is given), with a manifest there that uninstall
# goes by: the build tree may be gone by then. See scripts/install.sh, which
# takes both from the environment, as make passes them.
install: programs
	./scripts/install.sh install "$(RELEASE)"

uninstall:
	./scripts/install.sh uninstall

asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDRITH_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN) -j $(JOBS)

test-release: release
	cd $(RELEASE) && ctest $(CTEST_FLAGS) -LE large-memory

test-asan: asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  ctest $(CTEST_FLAGS) -LE 'large-memory|no-sanitizer'

# Release first, then the sanitizer configuration of the same tree.
test: test-release test-asan

# Cases that need several GiB of memory; `make test` leaves them out.
test-large: release
	cd $(RELEASE) && ctest $(CTEST_FLAGS) -L large-memory

# Format of every C++ file and clang-tidy over the engine; needs only the
# configured release folder's compile_commands.json, no build.
lint: configure
	JOBS=$(JOBS) ./tools/lint.sh $(RELEASE)

# The fuzz configuration (clang, libFuzzer, address and undefined-behaviour
# sanitizers): only the fuzz targets and what they link are built, over the
# release configuration's primitives archive. Each target then runs
# FUZZ_SECONDS; FUZZ_TARGETS picks some; FUZZ_JOBS runs that many at once;
# FUZZ_CI=1 starts from the seeds alone with a fixed random seed.
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cr2 makernote ljpeg cr3 xmp_packet xmp_tiff dcp settings
FUZZ_JOBS ?= 1
FUZZ_CI ?= 0

fuzz: configure
	cmake --build $(RELEASE) -j $(JOBS) --target prims
	@cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DZANDRITH_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_CI=$(FUZZ_CI) \
	  ./tests/fuzz/run_fuzz.sh $(FUZZ)

# The coverage replay: the fuzz targets built again with llvm's coverage
# counters, replaying the seeds (and FUZZ_CORPUS, the working corpora of
# `make fuzz` by default) and printing each parser's line coverage with the
# functions no input entered. Needs llvm-14.
FUZZ_COVERAGE := $(BUILD)/fuzz-coverage
FUZZ_CORPUS ?= $(FUZZ)/fuzz-corpus

fuzz-coverage: configure
	cmake --build $(RELEASE) -j $(JOBS) --target prims
	@cmake -S . -B $(FUZZ_COVERAGE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DZANDRITH_FUZZ=ON -DZANDRITH_FUZZ_COVERAGE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_COVERAGE) -j $(JOBS) --target fuzz_all
	rm -rf $(FUZZ_COVERAGE)/fuzz-seeds
	LLVM_PROFILE_FILE=/dev/null $(FUZZ_COVERAGE)/tests/fuzz/fuzz_seeds $(FUZZ_COVERAGE)/fuzz-seeds $(ZANDRITH_TESTDATA_DIR)
	FUZZ_TARGETS="$(FUZZ_TARGETS)" ./tests/fuzz/coverage.sh $(FUZZ_COVERAGE) $(FUZZ_COVERAGE)/fuzz-seeds $(FUZZ_CORPUS)

bench: release
	@for b in $(RELEASE)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/whole_process.sh"; ./bench/whole_process.sh $(RELEASE) $(SAMPLE_CR2)

# The EOS 30D sample's sensor data re-wrapped as an EOS 6D CR2 at ISO 12800
# and converted with the built `zandrith` at default options, in a fresh
# settings folder of its own.
DEMO := $(BUILD)/demo
SAMPLE_CR2 ?= /usr/share/doc/rawtran/IMG_5952.CR2

demo: release
	$(RELEASE)/tools/primdemo
	@test -r $(SAMPLE_CR2) || { echo "demo: $(SAMPLE_CR2) is missing (scripts/install-deps.sh fetches it)"; exit 1; }
	@rm -rf $(DEMO)/config && mkdir -p $(DEMO)/config && rm -f $(DEMO)/*.dng $(DEMO)/*.DNG
	$(RELEASE)/tests/fixtures/cr2_fixture --source $(SAMPLE_CR2) --body "EOS 6D" --iso 12800 $(DEMO)/IMG_5952.CR2
	XDG_CONFIG_HOME=$(abspath $(DEMO)/config) $(RELEASE)/cli/zandrith $(DEMO)/IMG_5952.CR2
	$(RELEASE)/tests/fixtures/cr2_fixture --source $(SAMPLE_CR2) --format cr3 --body "EOS R" --iso 12800 $(DEMO)/IMG_5953.CR3
	XDG_CONFIG_HOME=$(abspath $(DEMO)/config) $(RELEASE)/cli/zandrith $(DEMO)/IMG_5953.CR3
	@echo "demo: the DNGs are $$(ls $(abspath $(DEMO))/*.dng)"

clean:
	rm -rf $(BUILD)
