#!/usr/bin/env bash
# bench/host/run.sh BUILD: runs the host runtime's operation benchmark of a
# build made with -DVYR_BUILD_BENCH=ON and prints each operation's cost as a
# ratio to plain malloc/free of the same sizes on as many threads (lower is
# cheaper; 1.00 costs what the allocations alone cost).
#
# Warm rows: one process, REPS repetitions (5 unless set), medians. Cold
# rows (the bulk case's single round in a fresh process): COLD pairs of
# processes (5 unless set), malloc and runtime in shuffled order, the median
# of the pairs' ratios with the least and greatest.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
bin="$build/bin/bench_host_ops"
out=$(mktemp)
cold=$(mktemp)
trap 'rm -f "$out" "$cold"' EXIT
"$bin" --benchmark_filter='-BM_Bulk(Malloc|Host)/0/' --benchmark_repetitions="${REPS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$out"
for pair in $(seq "${COLD:-5}"); do
  for t in 1 8; do
    for kind in $(shuf -e Malloc Host); do
      ns=$("$bin" --benchmark_filter="BM_Bulk$kind/0/iterations:1/real_time/threads:$t\$" \
        --benchmark_format=json | /usr/bin/python3 -c \
        'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(1e9/b["items_per_second"])')
      echo "$pair $t $kind $ns" >>"$cold"
    done
  done
done
/usr/bin/python3 - "$out" "$cold" <<'PY'
import json, statistics, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, threads = b["run_name"].split("/")[0], b["threads"]
    rows[(name, threads)] = 1e9 / b["items_per_second"]  # ns per item (wall, all threads)
pairs = [("StrStore + StrDelete", "BM_StrStore", "BM_StrMalloc"),
         ("MakeTempVector + HeapVarNew + Deltmp + HeapVarDelete", "BM_TempHeap", "BM_TempHeapMalloc"),
         ("  the same, 128Ki alive at once, warm", "BM_BulkHost", "BM_BulkMalloc"),
         ("MakeTempStructVector + Deltmp", "BM_TempStruct", "BM_TempStructMalloc"),
         ("HeapVarHashFind (vs unlocked unordered_map)", "BM_HashFind", "BM_HashFindMap")]
print(f"{'operation':55} {'threads':>7} {'ns/op':>8} {'base ns':>8} {'ratio':>7}")
for label, op, base in pairs:
    for t in (1, 8):
        if (op, t) in rows and (base, t) in rows:
            a, b = rows[(op, t)], rows[(base, t)]
            print(f"{label:55} {t:7d} {a:8.1f} {b:8.1f} {a / b:7.2f}")
cold = {}
for line in open(sys.argv[2]):
    pair, t, kind, ns = line.split()
    cold.setdefault((int(pair), int(t)), {})[kind] = float(ns)
for t in (1, 8):
    got = [v for (p, tt), v in cold.items() if tt == t and len(v) == 2]
    if not got:
        continue
    ratios = [v["Host"] / v["Malloc"] for v in got]
    host = statistics.median(v["Host"] for v in got)
    base = statistics.median(v["Malloc"] for v in got)
    print(f"{'  the same, 128Ki alive at once, cold (fresh process)':55} {t:7d} {host:8.1f} "
          f"{base:8.1f} {statistics.median(ratios):7.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
PY
