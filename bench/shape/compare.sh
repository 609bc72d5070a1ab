#!/usr/bin/env bash
# bench/shape/compare.sh BEFORE AFTER: bench/shape/run.sh on two builds made
# with -DVYR_BUILD_BENCH=ON (say, main's and a branch's), interleaved: each
# of ROUNDS rounds (3 unless set) runs one round of every case on BEFORE,
# then on AFTER, so that a burst of load hits both. Prints one table per
# build; each ratio is against the keeping loop (c) of the same build's
# round, as in run.sh. CASES and ENTITIES as for run.sh (CASES defaults to
# the GETENTITY cases and the anchor); KEEP_RAW=DIR keeps the raw lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?usage: compare.sh BEFORE_BUILD AFTER_BUILD}
after=${2:?usage: compare.sh BEFORE_BUILD AFTER_BUILD}
export CASES="${CASES:-keep_fast/1 entity_attr/1 entity_attr/8 entity/1 entity/8}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for round in $(seq "${ROUNDS:-3}"); do
  for side in before after; do
    build=$before
    [ "$side" = after ] && build=$after
    ROUNDS=1 KEEP_RAW="$dir/one" "$here/run.sh" "$build" >/dev/null
    # Each run.sh round is round 1: number it by this script's round.
    sed "s/^round=1 /round=$round /" "$dir/one" >>"$dir/$side"
  done
done
[ -n "${KEEP_RAW:-}" ] && mkdir -p "$KEEP_RAW" && cp "$dir/before" "$dir/after" "$KEEP_RAW"
for side in before after; do
  echo "== $side: $([ "$side" = before ] && echo "$before" || echo "$after")"
  /usr/bin/python3 "$here/ratios.py" "$dir/$side"
done
