#!/usr/bin/env bash
# bench/host/run.sh BUILD: runs the host runtime's operation benchmark of a
# build made with -DVYR_BUILD_BENCH=ON and prints each operation's cost as a
# ratio to plain malloc/free of the same sizes on as many threads (lower is
# cheaper; 1.00 costs what the allocations alone cost).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/bench_host_ops" --benchmark_repetitions="${REPS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, threads = b["run_name"].split("/")[0], b["threads"]
    rows[(name, threads)] = 1e9 / b["items_per_second"]  # ns per item (wall, all threads)
pairs = [("StrStore + StrDelete", "BM_StrStore", "BM_StrMalloc"),
         ("MakeTempVector + HeapVarNew + Deltmp + HeapVarDelete", "BM_TempHeap", "BM_TempHeapMalloc"),
         ("MakeTempStructVector + Deltmp", "BM_TempStruct", "BM_TempStructMalloc"),
         ("HeapVarHashFind (vs unlocked unordered_map)", "BM_HashFind", "BM_HashFindMap")]
print(f"{'operation':55} {'threads':>7} {'ns/op':>8} {'base ns':>8} {'ratio':>7}")
for label, op, base in pairs:
    for t in (1, 8):
        if (op, t) in rows and (base, t) in rows:
            a, b = rows[(op, t)], rows[(base, t)]
            print(f"{label:55} {t:7d} {a:8.1f} {b:8.1f} {a / b:7.2f}")
PY
