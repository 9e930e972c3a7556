# A thin front over CMake. `make run` builds and starts Quillmint; `make test`
# builds and runs every test (each desktop test in its own headless desktop),
# and the same unit tests again under the sanitizers (with the program itself
# driven under a screen reader), plus the whole program cross-compiled for
# Windows and tested under Wine.
BUILD       ?= build
FUZZ_BUILD  ?= build-fuzz
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
WIN32_BUILD ?= build-win32
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 15

# Warnings are errors in make test (and so in CI), which sets WERROR=ON for
# every build it makes; elsewhere a build keeps what its folder was
# configured with (off unless asked). make asan-build WERROR=ON, for example.
WERROR ?=
CMAKE_WERROR = $(if $(WERROR),-DQUILLMINT_WERROR=$(WERROR))

# Sanitizer reports with the stacks that explain them.
SANITIZER_ENV = UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1

.PHONY: all build run package test fuzz-build fuzz-long asan-build tsan-build win32-build win32-test package-windows bench install clean

all: build

build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_WERROR)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/dist/quillmint

# A Debian package of the installed layout: $(BUILD)/quillmint_VERSION_ARCH.deb
package: build
	scripts/install-deps package
	cmake --build $(BUILD) -j $(JOBS) --target package

# The fuzzers need clang with libFuzzer and the sanitizers: a build of their own.
fuzz-build:
	scripts/install-deps test
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLMINT_BUILD_APP=OFF -DQUILLMINT_BUILD_TESTS=OFF -DQUILLMINT_FUZZ=ON $(CMAKE_WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The unit tests with AddressSanitizer + UndefinedBehaviorSanitizer.
asan-build:
	scripts/install-deps test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUILLMINT_SANITIZE=address,undefined $(CMAKE_WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The tests of code with threads of its own, with ThreadSanitizer (no Qt: the
# build makes only those tests).
tsan-build:
	scripts/install-deps test
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUILLMINT_SANITIZE=thread -DQUILLMINT_BUILD_APP=OFF $(CMAKE_WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The whole program for Windows, cross-compiled with mingw-w64 and linked
# static, with its tests: libyaml, curl and qtbase are built once from
# Debian's own sources into a cache (scripts/windows-deps), and Debian's Qt
# tools serve as host tools.
win32-build:
	scripts/install-deps test
	deps=$$(JOBS=$(JOBS) scripts/windows-deps) && \
	cmake -S . -B $(WIN32_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake \
	  -DQUILLMINT_WINDOWS_DEPS="$$deps" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
	  -DQUILLMINT_BUILD_ENGINE=ON -DQUILLMINT_BUILD_APP=ON -DQUILLMINT_BUILD_TESTS=ON $(CMAKE_WERROR)
	cmake --build $(WIN32_BUILD) -j $(JOBS)

# The Windows tests under Wine, in the build's own prefix; each test on a
# private X display of its own.
WIN32_CTEST = scripts/with-wine --prefix $(WIN32_BUILD)/wineprefix -- \
	ctest --test-dir $(WIN32_BUILD) --output-on-failure -j $(JOBS)

win32-test: win32-build
	$(WIN32_CTEST)

# The Windows program as a zip (quillmint.exe, assets/, verbs.yaml) and as a
# per-user installer made by NSIS, in $(WIN32_BUILD)/package/.
package-windows: win32-build
	cmake --build $(WIN32_BUILD) --target package-windows
	@ls -1 $(WIN32_BUILD)/package/*.zip $(WIN32_BUILD)/package/*.exe

# The main build is a Release one (-O3, what packagers build), so the code is
# shown warning-free there too; the others are RelWithDebInfo (-O2).
test:
	scripts/install-deps test
	scripts/check-format
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMINT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
# Under a strict umask, so the package test sees whether its folders still
# get their usual modes (the file itself is made readable as make package's is).
	umask 077 && cmake --build $(BUILD) -j $(JOBS) --target package && chmod a+r $(BUILD)/quillmint_*.deb
	$(MAKE) --no-print-directory win32-build fuzz-build asan-build tsan-build WERROR=ON
	QUILLMINT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L 'unit|sanitized'
	$(SANITIZER_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L threaded
	$(WIN32_CTEST)

# A longer fuzzing run: make fuzz-long FUZZ_SECONDS=600
fuzz-long: fuzz-build
	QUILLMINT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

bench: build
	scripts/install-deps bench
	bench/run

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(WIN32_BUILD)
