#!/usr/bin/env bash
# Runs every subsystem's benchmark script against a Release build with
# benchmarks enabled; each prints its ratio table.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for script in "$here"/*/run.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build"
done
