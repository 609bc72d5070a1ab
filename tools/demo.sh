#!/usr/bin/env bash
# The main job of `make demo`: shows the system at work on a fresh build.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
lib=$build/lib

echo "== The shapefile module as the interpreter sees it"
"$bin/vyr-module-info" "$lib/vyr_shape.so" VYRFFSHAPE VYR_SHAPE_ENTITY VYR_SHAPE_ATTRIBUTE \
  --block VYR_MBLK_SHAPE
