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
# ogr2ogr case takes about 4 minutes on the 1M file). The cases utm, utm1 and
# ogr2ogr_utm dump the same polygons with a .prj of UTM zone 18N beside them
# (hard links named polygons_N_utm), which --geojson transforms to WGS 84,
# against `ogr2ogr -t_srs OGC:CRS84`.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/bin/vyr-shape"
dir=${VYR_BENCH_DUMP_DIR:-/tmp/vyr-bench-dump}
sizes=${SIZES:-"100000 1000000"}
mkdir -p "$dir"
utm='PROJCS["WGS_1984_UTM_Zone_18N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],PARAMETER["Central_Meridian",-75.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]]'
for n in $sizes; do
  if [ ! -e "$dir/polygons_$n.done" ]; then
    "$build/bin/vyr-shape-sample" --polygons "$n" "$dir/polygons_$n" >/dev/null
    rm -f "$dir/polygons_${n}_utm.done"
    touch "$dir/polygons_$n.done"
  fi
  if [ ! -e "$dir/polygons_${n}_utm.done" ]; then
    for ext in shp shx dbf; do ln -f "$dir/polygons_$n.$ext" "$dir/polygons_${n}_utm.$ext"; done
    printf '%s' "$utm" >"$dir/polygons_${n}_utm.prj"
    touch "$dir/polygons_${n}_utm.done"
  fi
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for rep in $(seq "${REPS:-3}"); do
  for n in $sizes; do
    f="$dir/polygons_$n.shp"
    u="$dir/polygons_${n}_utm.shp"
    for c in $(printf '%s\n' ${CASES:-json json1 geojson geojson1 ogr2ogr} | shuf); do
      case $c in
        json) cmd=("$tool" dump "$f" --attributes --json) ;;
        json1) cmd=("$tool" dump "$f" --attributes --json --threads 1) ;;
        geojson) cmd=("$tool" dump "$f" --geojson) ;;
        geojson1) cmd=("$tool" dump "$f" --geojson --threads 1) ;;
        ogr2ogr) cmd=(ogr2ogr -f GeoJSON /vsistdout/ "$f") ;;
        utm) cmd=("$tool" dump "$u" --geojson) ;;
        utm1) cmd=("$tool" dump "$u" --geojson --threads 1) ;;
        ogr2ogr_utm) cmd=(ogr2ogr -f GeoJSON -t_srs OGC:CRS84 /vsistdout/ "$u") ;;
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
