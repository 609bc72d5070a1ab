#!/usr/bin/env bash
# bench/shape/run.sh BUILD: the shapefile reading benchmark of a build made
# with -DVYR_BUILD_BENCH=ON, as ratios against the best sequential reader.
#
# Every reader runs in a process of its own (bench_shape_read), CALLS times
# (4 unless set): the first call, in a fresh process, is the cold one; the
# others are the warm ones, of which the table gives the best and the
# median. A round runs every case once in shuffled order; ROUNDS rounds (5
# unless set) are made, and each case's times are divided into the keeping
# loop's with the I/O shortcuts ("keep_fast") of the same round, so that a
# burst of load on this shared machine hits both sides of a ratio. CASES
# (all below unless set) chooses the cases, ENTITIES (1000000 unless set)
# the file; the synthetic files are written on first use into
# $VYR_BENCH_SHAPE_DIR (/tmp/vyr-bench-shape).
#
# glibc's trimming is off for every process, ours and the baselines alike:
# otherwise glibc hands a sequential reader's freed heap back to the kernel
# after each call and the next call faults it all in again, while memory a
# reader keeps in its own pools stays mapped. Each call's page faults are in
# the raw lines (KEEP_RAW=FILE keeps them).
set -euo pipefail
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=17179869184:glibc.malloc.mmap_threshold=33554432
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/bench_shape_read"
n=${ENTITIES:-1000000}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
read -r -d '' -a cases <<<"${CASES:-keep_fast/1 keep/1 reuse/1 gdal/1 entity_attr/1 entity_attr/2
  entity_attr/4 entity_attr/8 entity/1 entity/8 attributes/1 attributes/8 bounds/1 bounds/8}" || true
"$bin" raw "$n" 0 0 >>"$out"
for round in $(seq "${ROUNDS:-5}"); do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out"
  for c in $(printf '%s\n' "${cases[@]}" | shuf); do
    # The GDAL case exists only in builds that found GDAL.
    "$bin" "${c%/*}" "$n" "${c#*/}" "${CALLS:-4}" 2>/dev/null | sed "s/^/round=$round /" >>"$out" ||
      true
  done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out"
echo "GLIBC_TUNABLES=$GLIBC_TUNABLES (trimming off for every reader)"
[ -n "${KEEP_RAW:-}" ] && cp "$out" "$KEEP_RAW"
/usr/bin/python3 "$here/ratios.py" "$out"
