# The two commands of this project:
#   make demo   builds the deliverables and the tools and runs the main job
#   make test   builds everything (test suites too) and runs every test suite
# Both install the Debian packages they need first (tools/install-deps.sh,
# the sets of tools/deps.txt: demo needs "build", test "build" and "test").
#
# Further targets: make install [PREFIX=/usr/local] (installs the deliverables,
# tools, manual pages, shell completion, headers, pkg-config and CMake files),
# make package (the Debian packages in build/), make bench (benchmarks),
# make test-asan / make test-tsan (sanitizer builds, used by CI), make fuzz
# (bounded fuzzing runs), make clang (everything built with clang, whose
# builds all run the thread-safety analysis with every finding an error; used
# by CI; make thread-safety is the same), make format / make format-check
# (clang-format over the project's own C and C++ sources: rewrite them, or
# only report what it would change).
#
# WERROR=ON makes every warning in the project's own code an error (CI sets
# it); CMAKE_FLAGS are passed to every CMake configuration.

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
WERROR ?= OFF

CONFIGURE = cmake -DVYR_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: all deps deps-test build deliverables demo test install package bench bench-build \
        test-asan test-tsan fuzz clang thread-safety format format-check clean

all: build

deps:
	@tools/install-deps.sh build

deps-test:
	@tools/install-deps.sh build test

# A build directory first made for the deliverables leaves the test suites
# off, so that building them needs no test framework; `make test` turns them
# on in the same directory.
$(BUILD)/CMakeCache.txt: | deps
	$(CONFIGURE) -S . -B $(BUILD) -DVYR_BUILD_TESTS=OFF

build: deps-test
	$(CONFIGURE) -S . -B $(BUILD) -DVYR_BUILD_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# The deliverables, the tools, their manual pages and the sample writer: all
# that the demo runs and all that is installed.
deliverables: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target deliverables

demo: deliverables
	@tools/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: deliverables
	cmake --install $(BUILD) --prefix $(PREFIX)

package: deliverables
	cd $(BUILD) && cpack -G DEB

# bench-build only builds the benchmarks (CI does, so that they keep
# building); bench also runs them.
bench-build: deps
	@tools/install-deps.sh bench
	$(CONFIGURE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_BENCH=ON \
	  -DVYR_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

bench: bench-build
	bench/run.sh build-bench

test-asan: deps-test
	$(CONFIGURE) -S . -B build-asan -DVYR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps-test
	$(CONFIGURE) -S . -B build-tsan -DVYR_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L threaded

fuzz: deps
	@tools/install-deps.sh clang
	CC=clang CXX=clang++ $(CONFIGURE) -S . -B build-fuzz -DVYR_BUILD_FUZZ=ON \
	  -DVYR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run.sh build-fuzz

# Everything, test suites included, built with clang.
clang: deps-test
	@tools/install-deps.sh clang
	CC=clang CXX=clang++ $(CONFIGURE) -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug \
	  -DVYR_BUILD_TESTS=ON
	cmake --build build-clang -j $(JOBS)

thread-safety: clang

# The project's own C and C++ sources, formatted by .clang-format with
# Debian 12's clang-format.
FORMAT_SOURCES = $(shell find host shape gmem python recode tools tests bench -type f \
                   \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)

format:
	@tools/install-deps.sh format
	@echo "clang-format -i (the project's $(words $(FORMAT_SOURCES)) C and C++ sources)"
	@clang-format -i $(FORMAT_SOURCES)

format-check:
	@tools/install-deps.sh format
	@echo "clang-format --dry-run --Werror (the project's $(words $(FORMAT_SOURCES)) C and C++ sources)"
	@clang-format --dry-run --Werror $(FORMAT_SOURCES)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-clang
