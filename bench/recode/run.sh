#!/usr/bin/env bash
# Benchmarks recode in the build directory $1 (configured with
# -DVYR_BUILD_BENCH=ON): the per-row crossover, then the whole images on the
# machine as it is and with one busy process per processor beside them.
# Images go to a temporary directory under /tmp that is removed at the end.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
work=$(mktemp -d /tmp/recode-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

export RECODE_PROGRAM="$build/bin/recode"
export RECODE_BENCH_DIR="$work"

echo "-- row crossover: one thread against a parallel region per row"
"$build/bin/recode_crossover" --benchmark_min_time=0.1

echo "-- images, ratios to the floor (floor time / time; 1.0 = as fast as the floor)"
RECODE_BENCH_LOAD=0 RECODE_BENCH_ITERATIONS=9 "$build/bin/recode_images"

echo "-- images with $(nproc) busy processes beside them"
# Fewer iterations: every run takes several times longer with the load.
RECODE_BENCH_LOAD=$(nproc) RECODE_BENCH_ITERATIONS=5 "$build/bin/recode_images"
