# Top-level entry points over the CMake presets.
#   make        - both builds (host and firmware image) under build/
#   make run    - boot the driver on the default simulated platform and print the report
#   make test   - every test (ctest of the host build)
#   make lint   - clang-format check and clang-tidy over the driver sources
.PHONY: all host firmware run test asan-test tsan-test lint deps clean fuzz-microcode

JOBS ?= $(shell nproc)
PACKAGES := cmake ninja-build g++ clang lld python3 libgtest-dev googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev clang-format clang-tidy qemu-system-x86 binutils libssl-dev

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

build/host/build.ninja:
	cmake --preset host >/dev/null

build/firmware/build.ninja:
	cmake --preset firmware >/dev/null

host: deps build/host/build.ninja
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

lint: build/host/build.ninja
	./tools/lint.sh

clean:
	rm -rf build

# The microcode matcher under libFuzzer and AddressSanitizer, for a bounded time.
FUZZ_SECONDS ?= 30
fuzz-microcode: deps
	mkdir -p build/fuzz/microcode-corpus
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -I. -Iinclude tests/fuzz/microcode_match_fuzz.cpp microcode/microcode_match.cpp -o build/fuzz/microcode_match_fuzz
	./build/fuzz/microcode_match_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/microcode-corpus
