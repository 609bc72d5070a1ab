#!/usr/bin/env bash
# bench/shape/memory.sh BUILD [OTHER_HOST_LIB_DIR...]: the resident memory
# kept results cost (bench_shape_memory) on a build made with
# -DVYR_BUILD_BENCH=ON, and the same with other builds of the host runtime
# (a directory holding another libvyr_host.so, e.g. one configured with
# -DVYR_HOST_ALLOCATOR=mimalloc, put first on LD_LIBRARY_PATH).
#
# ROUNDS rounds (3 unless set), each running every case once per runtime in
# shuffled order; prints the median (least-greatest) resident growth in MB
# and seconds per case and runtime, and the ratio every_10th / back_to_back
# (the same 100 kept results made among 900 freed ones, or back to back).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
bin="$build/bin/bench_shape_memory"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
libs=("default" "$@")
cases=("kept_parallel 500" "every_10th 1000" "back_to_back 100" "open_cycles 2000")
for round in $(seq "${ROUNDS:-3}"); do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  while read -r lib c; do
    if [ "$lib" = default ]; then
      "$bin" $c | sed "s|^|$lib |" >>"$out"
    else
      LD_LIBRARY_PATH="$lib" "$bin" $c | sed "s|^|$lib |" >>"$out"
    fi
  done < <(for l in "${libs[@]}"; do for c in "${cases[@]}"; do echo "$l $c"; done; done | shuf)
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    lib, case, n, rss, sec = line.split()
    rows[(lib, case, n)].append((float(rss.split("=")[1]), float(sec.split("=")[1])))
def fmt(v):
    return f"{statistics.median(v):8.1f} ({min(v):.1f}-{max(v):.1f})"
print(f"{'runtime':40} {'case':14} {'N':>6} {'RSS growth MB':>24} {'seconds':>22}")
for (lib, case, n), v in sorted(rows.items()):
    print(f"{lib[-40:]:40} {case:14} {n:>6} {fmt([r for r, _ in v]):>24} {fmt([s for _, s in v]):>22}")
libs = sorted({k[0] for k in rows})
for lib in libs:
    a = [r for r, _ in rows.get((lib, "every_10th", "1000"), [])]
    b = [r for r, _ in rows.get((lib, "back_to_back", "100"), [])]
    if a and b:
        print(f"{lib[-40:]:40} every_10th / back_to_back: {statistics.median(a) / statistics.median(b):.2f}")
PY
