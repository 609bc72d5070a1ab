#!/usr/bin/env bash
# bench/shape/allocators.sh BUILD [OTHER_HOST_LIB_DIR...]: GETENTITY's speed
# with the host runtime of BUILD and with other builds of it (a directory
# holding another libvyr_host.so, e.g. one configured with
# -DVYR_HOST_ALLOCATOR=mimalloc, put first on LD_LIBRARY_PATH), against the
# keeping loop with the module's I/O shortcuts (keep_fast) of the same round.
# An argument build=DIR runs DIR's own bench_shape_read instead (another
# state of the module and the runtime, e.g. an older commit's bench build).
#
# ENTITIES (200000 unless set) polygons, ROUNDS (3 unless set) rounds; each
# round runs every case once per runtime in shuffled order, each a process
# of its own making CALLS (3) calls: the first cold, the median of the
# others warm. Prints, per case and runtime, the median cold and warm ms
# with least-greatest, and the median of the ratios keep_fast / case within
# each round (higher is faster). Trimming of glibc's malloc is as the
# system has it for every side.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
bin="$build/bin/bench_shape_read"
n=${ENTITIES:-200000}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
libs=("default" "$@")
cases=("entity_attr 1" "entity_attr 8" "entity 8")
"$bin" raw "$n" 0 0 >/dev/null  # writes the file once
for round in $(seq "${ROUNDS:-3}"); do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  while read -r lib c t; do
    if [ "$lib" = anchor ]; then
      "$bin" keep_fast "$n" 1 "${CALLS:-3}" | sed "s|^|round=$round lib=anchor |" >>"$out"
    elif [ "$lib" = default ]; then
      "$bin" "$c" "$n" "$t" "${CALLS:-3}" | sed "s|^|round=$round lib=$lib |" >>"$out"
    elif [ "${lib#build=}" != "$lib" ]; then
      "${lib#build=}/bin/bench_shape_read" "$c" "$n" "$t" "${CALLS:-3}" |
        sed "s|^|round=$round lib=$lib |" >>"$out"
    else
      LD_LIBRARY_PATH="$lib" "$bin" "$c" "$n" "$t" "${CALLS:-3}" |
        sed "s|^|round=$round lib=$lib |" >>"$out"
    fi
  done < <({ echo "anchor keep_fast 1"; for l in "${libs[@]}"; do
             for c in "${cases[@]}"; do echo "$l $c"; done; done; } | shuf)
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys, collections
rows = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split())
    ms = [float(x) for x in f["ms"].split(",")]
    cold, warm = ms[0], statistics.median(ms[1:]) if len(ms) > 1 else ms[0]
    rows[(f["lib"], f["case"], f["threads"])][f["round"]] = (cold, warm)
anchor = rows.pop(("anchor", "keep_fast", "1"))
def stat(v):
    return f"{statistics.median(v):7.0f} ({min(v):.0f}-{max(v):.0f})"
def ratio(v):
    return f"{statistics.median(v):5.2f} ({min(v):.2f}-{max(v):.2f})"
print(f"{'runtime':34} {'case':12} {'thr':>3} {'cold ms':>18} {'warm ms':>18} {'cold vs keep':>18} {'warm vs keep':>18}")
for (lib, case, t), by in sorted(rows.items()):
    cold = [c for c, _ in by.values()]
    warm = [w for _, w in by.values()]
    rc = [anchor[r][0] / by[r][0] for r in by if r in anchor]
    rw = [anchor[r][1] / by[r][1] for r in by if r in anchor]
    print(f"{lib[-34:]:34} {case:12} {t:>3} {stat(cold):>18} {stat(warm):>18} {ratio(rc):>18} {ratio(rw):>18}")
PY
