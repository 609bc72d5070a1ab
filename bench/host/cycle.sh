#!/usr/bin/env bash
# bench/host/cycle.sh BUILD [OTHER_LIB_DIR]: the cost of one make-temporary,
# heap-variable, free, delete cycle (MakeTempVector + HeapVarNew + Deltmp +
# HeapVarDelete of a 40-double vector, the module-wide mutex held once per
# batch of 256) on one thread, against malloc/free of the same three blocks
# in the same process. With OTHER_LIB_DIR (a directory holding another
# build's libvyr_host.so), the same benchmark program also runs against that
# runtime, interleaved round by round, so that two runtimes are compared
# under the same load. ROUNDS rounds (7 unless set); each run is the median
# of 3 repetitions; the table gives the median over the rounds with the
# least and greatest. glibc's trimming is off for every run.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
other=${2:-}
bin="$build/bin/bench_host_ops"
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=17179869184:glibc.malloc.mmap_threshold=33554432
out=$(mktemp)
trap 'rm -f "$out"' EXIT
runtimes=(this)
[ -n "$other" ] && runtimes+=(other)
for round in $(seq "${ROUNDS:-7}"); do
  echo "load $(cut -d' ' -f1 /proc/loadavg)" >>"$out"
  for rt in $(shuf -e "${runtimes[@]}"); do
    if [ "$rt" = other ]; then lib=$(cd "$other" && pwd); else lib="$build/lib"; fi
    LD_LIBRARY_PATH="$lib" "$bin" --benchmark_filter='BM_TempHeap(Malloc)?/real_time/threads:1$' \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
      --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(sys.argv[1], b["run_name"].split("/")[0], 1e9 / b["items_per_second"])' "$rt" >>"$out"
  done
done
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys
got, loads = {}, []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "load":
        loads.append(float(f[1]))
        continue
    got.setdefault((f[0], f[1]), []).append(float(f[2]))
def s(v, d=1):
    return f"{statistics.median(v):6.{d}f} ({min(v):.{d}f}-{max(v):.{d}f})"
print(f"{len(loads)} rounds, load average {min(loads):.1f}-{max(loads):.1f}; ns per cycle, "
      "median (least-greatest)")
for rt in ("this", "other"):
    if (rt, "BM_TempHeap") not in got:
        continue
    host, base = got[(rt, "BM_TempHeap")], got[(rt, "BM_TempHeapMalloc")]
    ratio = [h / b for h, b in zip(host, base)]
    print(f"{rt + ' runtime':14} cycle {s(host)}  malloc/free {s(base)}  ratio {s(ratio, 2)}")
PY
