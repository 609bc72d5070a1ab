"""Prints the table of bench/dump/run.sh from its lines "size round case ms load"."""
import statistics
import sys
from collections import defaultdict

runs = defaultdict(dict)  # (size, round) -> case -> seconds
loads = []
for line in open(sys.argv[1]):
    size, rnd, case, ms, load = line.split()
    runs[(int(size), int(rnd))][case] = int(ms) / 1000.0
    loads.append(float(load))
threads = sys.argv[2]


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


print(f"load average (1 min) at the start of each run: {min(loads):.1f}-{max(loads):.1f}; "
      f"default thread count {threads}")
print()
print("| polygons | case | seconds, median (min-max) |")
print("|---|---|---|")
names = {"json": f"dump --attributes --json ({threads} threads)",
         "json1": "dump --attributes --json --threads 1",
         "geojson": f"dump --geojson ({threads} threads)",
         "geojson1": "dump --geojson --threads 1",
         "ogr2ogr": "ogr2ogr -f GeoJSON /vsistdout/",
         "utm": f"dump --geojson, UTM 18N .prj ({threads} threads)",
         "utm1": "dump --geojson --threads 1, UTM 18N .prj",
         "ogr2ogr_utm": "ogr2ogr -f GeoJSON -t_srs OGC:CRS84 /vsistdout/, UTM 18N .prj"}
sizes = sorted({s for s, _ in runs})
for size in sizes:
    rounds = [runs[k] for k in sorted(runs) if k[0] == size]
    for case in ["json", "json1", "geojson", "geojson1", "ogr2ogr", "utm", "utm1", "ogr2ogr_utm"]:
        if case not in rounds[0]:
            continue
        print(f"| {size:,} | {names[case]} | {spread([r[case] for r in rounds], '{:.2f}')} |")
print()
print("| polygons | ratio (within each round) | median (min-max) |")
print("|---|---|---|")
ratios = [("ogr2ogr", "json", "ogr2ogr / --json"),
          ("ogr2ogr", "geojson", "ogr2ogr / --geojson"),
          ("json1", "json", "--json: --threads 1 / default"),
          ("geojson1", "geojson", "--geojson: --threads 1 / default"),
          ("ogr2ogr_utm", "utm", "UTM 18N: ogr2ogr -t_srs / --geojson"),
          ("utm1", "utm", "UTM 18N --geojson: --threads 1 / default"),
          ("utm", "geojson", "--geojson: UTM 18N / no .prj")]
for size in sizes:
    rounds = [runs[k] for k in sorted(runs) if k[0] == size]
    for a, b, label in ratios:
        if a not in rounds[0] or b not in rounds[0]:
            continue
        print(f"| {size:,} | {label} | {spread([r[a] / r[b] for r in rounds], '{:.2f}x')} |")
