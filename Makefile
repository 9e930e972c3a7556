# A thin front over CMake. `make run` builds and starts Quillmint; `make test`
# builds and runs every test (each desktop test in its own headless desktop).
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 15

.PHONY: all build run test fuzz-build fuzz-long bench install clean

all: build

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/dist/quillmint

# The fuzzers need clang with libFuzzer and the sanitizers: a build of their own.
fuzz-build:
	scripts/install-deps test
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLMINT_BUILD_APP=OFF -DQUILLMINT_BUILD_TESTS=OFF -DQUILLMINT_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test:
	scripts/install-deps test
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	$(MAKE) --no-print-directory fuzz-build
	QUILLMINT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A longer fuzzing run: make fuzz-long FUZZ_SECONDS=600
fuzz-long: fuzz-build
	QUILLMINT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

bench: build
	scripts/install-deps bench
	bench/run

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
