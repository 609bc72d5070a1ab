#!/usr/bin/env bash
# The main job of `make demo`: the three deliverables at work on a fresh build.
#  1. shapefiles: write a sample, read it through the module (vyr-shape info
#     and dump), copy it through the module, read the copy back;
#  2. shared variables: one process writes a variable into a named segment,
#     another reads it;
#  3. recode: a small image recoded through a lookup table.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
work=$(mktemp -d)
segment="vyr_demo_$$"
cleanup() {
  "$bin/vyr-gmem" destroy "$segment" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== The shapefile module as the interpreter sees it"
"$bin/vyr-module-info" "$build/lib/vyr_shape.so" VYR_SHAPE_ENTITY | sed -n '1,30p'

echo
echo "== A sample shapefile, read through the module"
"$bin/vyr-shape-sample" "$work" >/dev/null
"$bin/vyr-shape" info "$work/sample.shp"
echo
"$bin/vyr-shape" dump "$work/sample.shp" --index 0,1 --attributes

echo
echo "== Copied through the module (PUTENTITY, SETATTRIBUTES) and read back"
"$bin/vyr-shape" copy "$work/sample.shp" "$work/copy.shp"
"$bin/vyr-shape" info "$work/copy.shp"
echo
"$bin/vyr-shape" dump "$work/copy.shp" --index 1 --attributes --json
echo

echo
echo "== A variable shared between two processes"
"$bin/vyr-gmem" write "$segment" --type double --dims 3,2 1.5 2.5 3.5 4.5 5.5 6.5
"$bin/vyr-gmem" read "$segment" --json
"$bin/vyr-gmem" list --detail | grep -i -e "^NAME " -e "$segment" || true
"$bin/vyr-gmem" destroy "$segment"

echo
echo "== recode: a 4 x 6 image through a lookup table"
(
  cd "$work"
  printf '1 10\n2 20\n3 300\n' > recode.txt
  printf 'rows 4\ncolumns 6\n' > recsize.txt
  printf '\x01\x02\x03\x04\x05\x06%.0s' 1 2 3 4 > recinput
  "$bin/recode"
  echo "input:  $(od -An -tu1 -v -w64 recinput | tr -s ' ')"
  echo "output: $(od -An -tu1 -v -w64 recoutput | tr -s ' ')"
)
