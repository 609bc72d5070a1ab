#!/usr/bin/env bash
# Benchmarks recode against the plain block loop on three image shapes, in
# one run: warm (the input in the page cache) on the machine as it is, warm
# with LOAD busy processes beside it, and cold (the input dropped from the
# page cache before every run).
#
#   bench/recode/run.sh [BUILD]
#
# BUILD (default build-bench in the source tree) is configured as a Release
# build with benchmarks when it holds no build yet, and the programs the
# benchmark runs are built in it. Settings: ROUNDS (default 5), RUNS (runs of
# each program per round, default 5), LOAD (default 8), JOBS (default 4).
# The images go to a directory under /tmp that is removed at the end; the
# runs of each round are printed on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
rounds=${ROUNDS:-5}
runs=${RUNS:-5}
load=${LOAD:-8}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target recode_images >/dev/null
bin=$(cd "$build/bin" && pwd)

echo "recode against the plain 128 KiB block loop; $(nproc) processors; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "== warm, the machine as it is"
"$bin/recode_images" --bin "$bin" --rounds "$rounds" --runs "$runs"
echo
echo "== warm, $load busy processes beside the runs"
"$bin/recode_images" --bin "$bin" --rounds "$rounds" --runs "$runs" --load "$load"
echo
echo "== cold, the machine as it is"
"$bin/recode_images" --bin "$bin" --rounds "$rounds" --runs "$runs" --cold
