# The two commands of this project:
#   make demo   builds the deliverables and the tools and runs the main job
#   make test   builds everything (test suites too) and runs every test suite
# Both install the Debian packages they need first (tools/install-deps.sh).
#
# Further targets: make install [PREFIX=/usr/local] (installs the deliverables,
# tools, headers, pkg-config and CMake files), make package (a .deb in build/),
# make bench (benchmarks), make test-asan / make test-tsan (sanitizer builds,
# used by CI), make fuzz (bounded fuzzing runs), make clang (everything built
# with clang, whose builds all run the thread-safety analysis with every
# finding an error; used by CI; make thread-safety is the same).

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build deliverables demo test install package bench bench-build test-asan \
        test-tsan fuzz clang thread-safety clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The deliverables, the tools and the sample writer: all that the demo runs
# and all that is installed.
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
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

bench: bench-build
	bench/run.sh build-bench

test-asan: deps
	cmake -S . -B build-asan -DVYR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -DVYR_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L threaded

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVYR_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run.sh build-fuzz

# Everything but recode, whose static OpenMP build needs LLVM's OpenMP
# runtime under clang (not a dependency of this project).
CLANG_TARGETS = vyr_host vyr_shape vyr_gmem vyr_ipcclient vyr-shape vyr-shape-sample \
  vyr-gmem vyr-module-info shape_tests host_runtime_test host_concurrency_test \
  host_test_module tool_cli_test tool_dump_memory_test tool_geojson_test \
  tool_independent_readers_test tool_index_list_test tool_text_encoding_test \
  tool_untrusted_files_test \
  gmem_ipcclient_test gmem_loader_test gmem_lookup_and_buffer_test gmem_process_test \
  gmem_registry_test gmem_slot_layout_test gmem_slot_untrusted_test gmem_tool_race_test \
  gmem_tool_test

clang: deps
	CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-clang -j $(JOBS) --target $(CLANG_TARGETS)

thread-safety: clang

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-clang
