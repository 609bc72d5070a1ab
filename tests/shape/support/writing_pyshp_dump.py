#!/usr/bin/python3
"""Prints as JSON what pyshp reads from a shapefile: the file's shape type and
fields, per shape its type, points, parts, part types, Z and M values, and the
attribute records. The writing tests compare this for a file and its copy."""
import json
import math
import sys

import shapefile


def measure(v):
    # pyshp gives None for the format's "no data" measures.
    return None if v is None or (isinstance(v, float) and math.isnan(v)) else v


def main(path):
    # latin1 maps every byte to one character, so text compares byte for byte
    # whatever encoding the file uses.
    reader = shapefile.Reader(path, encoding="latin1")
    fields = [list(f) for f in reader.fields[1:]] if reader.dbf else []
    # Records are listed only when there are fields: a .dbf without fields
    # holds nothing a reader shows.
    records = [[str(v) for v in r] for r in reader.iterRecords()] if fields else []
    out = {"shapeType": reader.shapeType, "fields": fields, "shapes": [], "records": records}
    for s in reader.iterShapes():
        d = {
            "type": s.shapeType,
            "points": [list(p) for p in s.points],
            "parts": list(getattr(s, "parts", [])),
        }
        if hasattr(s, "z"):
            d["z"] = list(s.z)
        if hasattr(s, "m"):
            d["m"] = [measure(v) for v in s.m]
        if hasattr(s, "partTypes"):
            d["partTypes"] = list(s.partTypes)
        out["shapes"].append(d)
    json.dump(out, sys.stdout, sort_keys=True, default=str)


if __name__ == "__main__":
    main(sys.argv[1])
