#!/usr/bin/env bash
# The main job of `make demo`: the three deliverables at work on a fresh build.
#  1. shapefiles: write a sample, read it through the module (vyr-shape info
#     and dump), copy it through the module, read the copy back;
#  2. shared variables: one process writes a variable into a named segment,
#     another reads it;
#  3. recode: a small image recoded through a lookup table.
# Every command is printed ("$ ...") before its output, with paths relative
# to the directory the demo runs in, so that it can be typed again. The files
# stay in BUILD/demo.
set -euo pipefail
build=$(realpath --relative-to=. "${1:-build}")
bin=$build/bin
work=$build/demo
segment="vyr_demo_$$"
rm -rf "$work"
mkdir -p "$work/recode"
cleanup() { "$bin/vyr-gmem" destroy "$segment" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# Prints a command as it would be typed, then runs it.
show() {
  printf '$ %s\n' "$*"
  eval "$*"
}

echo "== The shapefile module as the interpreter sees it"
show "$bin/vyr-module-info $build/lib/vyr_shape.so VYR_SHAPE_ENTITY | sed -n '1,30p'"

echo
echo "== A sample shapefile, read through the module"
show "$bin/vyr-shape-sample $work"
show "$bin/vyr-shape info $work/sample.shp"
show "$bin/vyr-shape dump $work/sample.shp --index 0,1 --attributes"

echo
echo "== Copied through the module (PUTENTITY, SETATTRIBUTES) and read back"
show "$bin/vyr-shape copy $work/sample.shp $work/copy.shp"
show "$bin/vyr-shape info $work/copy.shp"
show "$bin/vyr-shape dump $work/copy.shp --index 1 --attributes --json"

echo
echo "== A variable shared between two processes"
show "$bin/vyr-gmem write $segment --type double --dims 3,2 1.5 2.5 3.5 4.5 5.5 6.5"
show "$bin/vyr-gmem read $segment --json"
show "$bin/vyr-gmem list --detail | grep -i -e '^NAME ' -e '$segment'"
show "$bin/vyr-gmem destroy $segment"

echo
echo "== recode: a 4 x 6 image through a lookup table"
(
  back=$(realpath --relative-to="$work/recode" "$bin")
  show "cd $work/recode"
  show "printf '1 10\n2 20\n3 300\n' > recode.txt"
  show "printf 'rows 4\ncolumns 6\n' > recsize.txt"
  show "printf '\x01\x02\x03\x04\x05\x06%.0s' 1 2 3 4 > recinput"
  show "$back/recode"
  show "od -An -tu1 -w6 -v recinput"
  show "od -An -tu1 -w6 -v recoutput"
)
echo "The table holds bytes: a new code above 255 is written as its low 8 bits," \
     "so 3 ---> 300 gives 300 mod 256 = 44."
