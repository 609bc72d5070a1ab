#!/usr/bin/env bash
# bench/shape/ab.sh BASE_BUILD NEW_BUILD: two builds of the shapefile reading
# benchmark (each made with -DVYR_BUILD_BENCH=ON, e.g. main's and a branch's)
# measured against each other, interleaved: a round runs every case of both
# builds, and the keeping loop with the I/O shortcuts (keep_fast) of both,
# in one shuffled order, so that a burst of load on this shared machine hits
# both sides. Prints run.sh's table for each build, each case's ratios taken
# against that build's keep_fast of the same round. CASES (default
# "entity_attr/1 attributes/1"), ROUNDS (5), CALLS (4), ENTITIES (1000000),
# VYR_BENCH_SHAPE_DIR and KEEP_RAW=FILE as for run.sh; glibc's trimming is
# off for every process, as there.
set -euo pipefail
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=17179869184:glibc.malloc.mmap_threshold=33554432
base=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
n=${ENTITIES:-1000000}
out=$(mktemp)
trap 'rm -f "$out" "$out".*' EXIT
read -r -d '' -a cases <<<"keep_fast/1 ${CASES:-entity_attr/1 attributes/1}" || true
"$base/bin/bench_shape_read" raw "$n" 0 0 >>"$out"
for round in $(seq "${ROUNDS:-5}"); do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out"
  for job in $(for c in "${cases[@]}"; do echo "base:$c"; echo "new:$c"; done | shuf); do
    side=${job%%:*}
    c=${job#*:}
    build=$base
    [ "$side" = new ] && build=$new
    "$build/bin/bench_shape_read" "${c%/*}" "$n" "${c#*/}" "${CALLS:-4}" 2>/dev/null |
      sed "s/^/side=$side round=$round /" >>"$out" || true
  done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out"
echo "GLIBC_TUNABLES=$GLIBC_TUNABLES (trimming off for every reader)"
[ -n "${KEEP_RAW:-}" ] && cp "$out" "$KEEP_RAW"
for side in base new; do
  # Each side's own lines, with the raw and load lines, in run.sh's form.
  grep -v '^side=' "$out" >"$out.$side"
  sed -n "s/^side=$side //p" "$out" >>"$out.$side"
  echo "== $side: $([ "$side" = base ] && echo "$base" || echo "$new")"
  /usr/bin/python3 "$here/ratios.py" "$out.$side"
done
