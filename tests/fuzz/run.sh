#!/usr/bin/env bash
# Runs every built fuzzer for a bounded time: first over its regression inputs
# (each must pass), then from its seed corpus for FUZZ_SECONDS (default 120).
set -euo pipefail
build=${1:-build-fuzz}
src=$(cd "$(dirname "$0")" && pwd)
secs=${FUZZ_SECONDS:-120}
status=0
for bin in "$build"/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")            # fuzz_<subsystem>_<what>
  sub=${name#fuzz_}; sub=${sub%%_*}
  dir="$src/$sub"
  work=$(mktemp -d)
  [ -d "$dir/corpus" ] && cp -r "$dir/corpus/." "$work/" 2>/dev/null || true
  if [ -d "$dir/regressions" ] && ls "$dir/regressions"/* >/dev/null 2>&1; then
    echo "== $name: regression inputs"
    "$bin" "$dir/regressions"/* || status=1
  fi
  echo "== $name: fuzzing for ${secs}s"
  "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$work" || status=1
  rm -rf "$work"
done
exit $status
