# Top-level entry points over the CMake presets.
#   make        - both builds (host and firmware image) under build/
#   make run    - boot the driver on the default simulated platform and print the report
#   make test   - every test (ctest of the host build)
#   make lint   - clang-format check, clang-tidy over the driver, platform, tools, bench and tests
#   make fuzz   - the libFuzzer targets (clang), each run for FUZZ_SECONDS
#   make deps   - the packages of PACKAGES, and Debian's kernel and busybox for the
#                 Linux hand-off tests (tools/fetch-linux-guest.sh, into build/)
#   make bench  - the benchmarks (JSON in build/bench/); BENCH_QEMU=0 leaves out QEMU
.PHONY: all host firmware run test asan-test tsan-test fuzz lint deps clean fuzz-microcode bench

JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ clang lld python3 libgtest-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev clang-format clang-tidy qemu-system-x86 binutils libssl-dev libclang-rt-dev cpuid
# Headless Chromium renders the boot timeline in its test.
PACKAGES += chromium

all: host firmware

deps:
	@missing=""; for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
	@tools/fetch-linux-guest.sh || echo "make deps: no Linux guest files; the Linux hand-off tests will skip"

build/host/build.ninja:
	cmake --preset host >/dev/null

build/firmware/build.ninja:
	cmake --preset firmware >/dev/null

# The host build embeds the firmware image in its QEMU firmware: the image first.
host: deps firmware build/host/build.ninja
	cmake --build build/host -j $(JOBS)

firmware: deps build/firmware/build.ninja
	cmake --build build/firmware -j $(JOBS)

run: host firmware
	./build/host/tools/procsim/procsim boot

test: host firmware
	ctest --test-dir build/host --output-on-failure -j $(JOBS)

asan-test: deps
	cmake --preset asan >/dev/null && cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) -LE qemu

tsan-test: deps
	cmake --preset tsan >/dev/null && cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -LE qemu

BENCH_QEMU ?= 1
bench: host firmware
	python3 bench/run_benchmarks.py $(if $(filter 0,$(BENCH_QEMU)),--no-qemu)

lint: deps build/host/build.ninja
	LINT_JOBS=$(JOBS) ./tools/lint.sh

clean:
	rm -rf build

# The fuzz targets of tests/fuzz (libFuzzer, ASan, UBSan), each for a bounded
# time; FUZZ_CTEST_ARGS narrows the set (e.g. -R microcode_match).
FUZZ_SECONDS ?= 30
fuzz: deps
	cmake --preset fuzz -DPROCINIT_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null && cmake --build build/fuzz -j $(JOBS) --target fuzzers
	ctest --test-dir build/fuzz --output-on-failure -j $(JOBS) -L fuzz $(FUZZ_CTEST_ARGS)

# The microcode matcher's fuzzer alone.
fuzz-microcode:
	$(MAKE) fuzz FUZZ_CTEST_ARGS="-R microcode_match"
