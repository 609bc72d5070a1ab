#!/usr/bin/env bash
# bench/shape/run.sh BUILD: runs the shapefile reading benchmark of a build
# made with -DVYR_BUILD_BENCH=ON and prints its ratio table. The synthetic
# files are written on first use into $VYR_BENCH_SHAPE_DIR (/tmp/vyr-bench-shape).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/bench_shape_read"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Memory first, each in a fresh process so that nothing freed earlier hides
# what the handle pairs take.
for t in 1 8; do
  "$bin" --benchmark_filter="BM_OpenMemory/1000000/$t/" --benchmark_format=json \
    >"$out/mem$t.json" 2>/dev/null
done
# Every case REPS times (3 unless set), the cases shuffled between
# repetitions so that a burst of load on this shared machine does not fall on
# one case alone; the table uses each case's median.
"$bin" --benchmark_filter='^BM_(ShapelibLoop|GdalOgr|GetEntityAllAttributes|GetEntityAll|GetAttributesAll|GetPropertyBounds)/' \
  --benchmark_repetitions="${REPS:-3}" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$out/speed.json"
/usr/bin/python3 "$here/ratios.py" "$out/speed.json" "$out/mem1.json" "$out/mem8.json"
