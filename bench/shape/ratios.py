#!/usr/bin/python3
"""ratios.py SPEED.json [MEM.json ...]: prints the shapefile reading benchmark
as a table of speed ratios against the plain sequential Shapelib loop of the
same run (higher is faster), and against the same call on one thread. Times
are the medians of the repetitions when the run made several."""
import json
import sys


def load(path):
    with open(path) as f:
        return json.load(f)["benchmarks"]


rows = load(sys.argv[1])
# With repetitions each case's median is used; a single run stands as it is.
medians = [b for b in rows if b.get("aggregate_name") == "median"]
times = {}
for b in medians or rows:
    if (not medians and b.get("run_type") == "aggregate") or "error_occurred" in b:
        continue
    parts = b.get("run_name", b["name"]).split("/")
    name, args = parts[0], [p for p in parts[1:] if p.isdigit()]
    times[(name, tuple(int(a) for a in args))] = b["real_time"]  # milliseconds

labels = {
    "BM_GetEntityAllAttributes": "GETENTITY /ALL /ATTRIBUTES",
    "BM_GetEntityAll": "GETENTITY /ALL",
    "BM_GetAttributesAll": "GETATTRIBUTES /ALL",
    "BM_GetPropertyBounds": "GETPROPERTY BBOX N_VERTICES N_PARTS",
}
for n in sorted({k[1][0] for k in times}, reverse=True):
    base = times.get(("BM_ShapelibLoop", (n,)))
    if base is None:
        continue
    print(f"\n{n:,} polygons; plain sequential Shapelib loop = 1.00 ({base:.0f} ms)")
    print(f"{'reader':40} {'threads':>7} {'ms':>9} {'vs loop':>8} {'vs 1 thread':>11}")
    gdal = times.get(("BM_GdalOgr", (n,)))
    if gdal:
        print(f"{'GDAL OGR':40} {'1':>7} {gdal:9.0f} {base / gdal:8.2f} {'':>11}")
    for key, label in labels.items():
        one = times.get((key, (n, 1)))
        for t in (1, 2, 4, 8):
            ms = times.get((key, (n, t)))
            if ms is None:
                continue
            vs1 = f"{one / ms:11.2f}" if one else ""
            print(f"{label:40} {t:7d} {ms:9.0f} {base / ms:8.2f} {vs1}")

for path in sys.argv[2:]:
    for b in load(path):
        if "open_rss_MB" in b:
            parts = b["name"].split("/")
            print(f"\nOPEN of {int(parts[1]):,} polygons with {parts[2]} thread(s): "
                  f"resident size +{b['open_rss_MB']:.1f} MB")
