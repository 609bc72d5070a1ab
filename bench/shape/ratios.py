#!/usr/bin/python3
"""ratios.py LINES: the table of bench/shape/run.sh from the lines its runs of
bench_shape_read printed. Each ratio is the time of the keeping loop with the
I/O shortcuts (keep_fast) of the same round divided by the case's time
(higher is faster): cold against cold (the first call of a fresh process),
the best warm call against the best warm call, the median warm call against
the median warm call. The table gives the median over the rounds and, in
brackets, the least and greatest; the times are medians over the rounds.
"faults" is the median number of minor page faults of a warm call."""
import statistics
import sys

rows, raw, loads = [], None, []
for line in open(sys.argv[1]):
    f = line.split()
    if not f or f[0].startswith("GLIBC_TUNABLES"):
        continue
    if f[0] == "raw":
        raw = dict(kv.split("=") for kv in f[1:])
    elif f[0] == "load":
        loads.append(float(f[1]))
    else:
        kv = dict(x.split("=") for x in f)
        ms = [float(x) for x in kv["ms"].split(",")]
        faults = [int(x) for x in kv["faults"].split(",")] if "faults" in kv else []
        warm = ms[1:]
        rows.append({"round": int(kv["round"]), "case": kv["case"], "threads": int(kv["threads"]),
                     "cold": ms[0],
                     "best": min(warm) if warm else None,
                     "median": statistics.median(warm) if warm else None,
                     "faults": statistics.median(faults[1:]) if len(faults) > 1 else None,
                     "held_kb": int(kv["held_kb"]), "open_kb": int(kv["open_kb"]),
                     "entities": int(kv["entities"])})

anchor = {r["round"]: r for r in rows if r["case"] == "keep_fast"}
labels = [("keep_fast", "(c) keeping loop, fast mode + hooks"),
          ("keep_parse", "(d) (c), fields parsed in place"),
          ("keep", "(b) keeping loop"),
          ("reuse", "(a) loop reusing its arrays"),
          ("gdal", "GDAL OGR"),
          ("entity_attr", "GETENTITY /ALL /ATTRIBUTES"),
          ("entity", "GETENTITY /ALL"),
          ("attributes", "GETATTRIBUTES /ALL"),
          ("bounds", "GETPROPERTY BBOX N_VERTICES N_PARTS")]


def spread(values):
    if not values:
        return f"{'':>17}"
    return f"{statistics.median(values):5.2f} ({min(values):.2f}-{max(values):.2f})"


def ratios(mine, key):
    return [anchor[r["round"]][key] / r[key] for r in mine
            if r["round"] in anchor and r[key] and anchor[r["round"]][key]]


def med(mine, key):
    got = [r[key] for r in mine if r[key] is not None]
    return statistics.median(got) if got else float("nan")


n = rows[0]["entities"] if rows else 0
per_raw = float(raw["per_entity"]) if raw else None
print(f"{n:,} polygons, {len(anchor)} rounds; load average {min(loads, default=0):.1f}-"
      f"{max(loads, default=0):.1f}; raw data {per_raw:.0f} B per entity; glibc trimming off")
print(f"{'reader':36} {'thr':>3} {'cold ms':>7} {'cold vs (c)':>17} {'best ms':>7} "
      f"{'best warm vs (c)':>17} {'med ms':>7} {'median warm vs (c)':>18} {'faults':>7} "
      f"{'held/raw':>8}")
for case, label in labels:
    for t in sorted({r["threads"] for r in rows if r["case"] == case}):
        mine = [r for r in rows if r["case"] == case and r["threads"] == t]
        held = statistics.median(r["held_kb"] for r in mine) * 1024 / n
        held_s = f"{held / per_raw:8.2f}" if per_raw and case in ("keep_fast", "keep", "entity_attr") else ""
        print(f"{label:36} {t:3d} {med(mine, 'cold'):7.0f} {spread(ratios(mine, 'cold'))} "
              f"{med(mine, 'best'):7.0f} {spread(ratios(mine, 'best'))} "
              f"{med(mine, 'median'):7.0f}  {spread(ratios(mine, 'median'))} "
              f"{med(mine, 'faults'):7.0f} {held_s}")

# What OPEN added to the resident size (the per-thread handle pairs).
for t in sorted({r["threads"] for r in rows if r["case"] == "entity_attr"}):
    opened = [r["open_kb"] for r in rows if r["case"] == "entity_attr" and r["threads"] == t]
    print(f"OPEN with {t} thread(s): resident size +{statistics.median(opened) / 1024:.1f} MB")
