#!/usr/bin/env bash
# Runs the global memory benchmark against the build directory given as $1
# and prints every figure as a ratio to its baseline from the same run
# (medians of 9 repetitions, interleaved in random order).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/bench_gmem" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
t = {r["run_name"]: r["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[r["time_unit"]]
     for r in rows if r.get("aggregate_name") == "median"}
sizes = [("8 B", "8"), ("4 KiB", "4096"), ("1 MiB", "1048576"), ("64 MiB", "67108864")]
print(f"{'measure':44} {'ns':>12} {'ratio':>8}  baseline")
def line(label, name, base, basename):
    print(f"{label:44} {t[name]:12.1f} {t[name] / t[base]:8.2f}  {basename}")
for label, s in sizes:
    line(f"WriteVar double[{label}]", f"BM_WriteVar/{s}", f"BM_Memcpy/{s}", "memcpy")
    line(f"ReadVar copy double[{label}]", f"BM_ReadVarCopy/{s}", f"BM_Memcpy/{s}", "memcpy")
for label, s in sizes:
    line(f"ReadVar no copy double[{label}]", f"BM_ReadVarNoCopy/{s}", "BM_ReadVarNoCopy/8",
         "no copy at 8 B")
print(f"{'scalar WriteVar + ReadVar':44} {t['BM_ScalarWriteRead']:12.1f} {'':>8}  (target 150 ns)")
line("map + unmap (destroy) of a new 4 KiB segment", "BM_MapUnmap", "BM_PeerMapUnmap",
     "shm_open+ftruncate+mmap+munmap+unlink")
line("map + unmap (destroy) of a new 4 KiB segment", "BM_MapUnmap", "BM_PeerMapTouchUnmap",
     "the same peer touching its first page")
line("first write of 1 MiB into a new segment", "BM_FirstWrite", "BM_PeerFirstWrite",
     "memcpy into a fresh shm mapping")
line("first read of 1 MiB through a new mapping", "BM_FirstRead", "BM_PeerFirstRead",
     "memcpy out of a fresh shm mapping")
PY
