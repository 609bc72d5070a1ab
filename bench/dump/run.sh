#!/usr/bin/env bash
# bench/dump/run.sh BUILD: whole-process time of `vyr-shape dump --attributes
# --json` and `vyr-shape dump --geojson`, on one thread (--threads 1) and on
# the default thread count, against `ogr2ogr -f GeoJSON /vsistdout/` on the
# same file, all writing to /dev/null. Files: SIZES (default "100000
# 1000000") polygons written once by `vyr-shape-sample --polygons` into
# $VYR_BENCH_DUMP_DIR (/tmp/vyr-bench-dump). Every round runs each case once
# per file in shuffled order (REPS rounds, default 3), so that load on this
# shared machine falls on every case alike; ratios are taken within a round.
# CASES picks cases (default "json json1 geojson geojson1 ogr2ogr"; the
# ogr2ogr case takes about 4 minutes on the 1M file).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/bin/vyr-shape"
dir=${VYR_BENCH_DUMP_DIR:-/tmp/vyr-bench-dump}
sizes=${SIZES:-"100000 1000000"}
mkdir -p "$dir"
for n in $sizes; do
  if [ ! -e "$dir/polygons_$n.done" ]; then
    "$build/bin/vyr-shape-sample" --polygons "$n" "$dir/polygons_$n" >/dev/null
    touch "$dir/polygons_$n.done"
  fi
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for rep in $(seq "${REPS:-3}"); do
  for n in $sizes; do
    f="$dir/polygons_$n.shp"
    for c in $(printf '%s\n' ${CASES:-json json1 geojson geojson1 ogr2ogr} | shuf); do
      case $c in
        json) cmd=("$tool" dump "$f" --attributes --json) ;;
        json1) cmd=("$tool" dump "$f" --attributes --json --threads 1) ;;
        geojson) cmd=("$tool" dump "$f" --geojson) ;;
        geojson1) cmd=("$tool" dump "$f" --geojson --threads 1) ;;
        ogr2ogr) cmd=(ogr2ogr -f GeoJSON /vsistdout/ "$f") ;;
      esac
      load=$(cut -d' ' -f1 /proc/loadavg)
      t0=$(date +%s%N)
      "${cmd[@]}" >/dev/null 2>&1 || { echo "failed: ${cmd[*]}" >&2; exit 1; }
      t1=$(date +%s%N)
      echo "$n $rep $c $(((t1 - t0) / 1000000)) $load" >>"$out"
    done
  done
done
/usr/bin/python3 "$here/table.py" "$out" "$(nproc)"
