#!/usr/bin/python3
"""Reads a shapefile with pyshp and prints what it holds as one JSON object.

Usage: pyshp_read.py FILE

This is the independent reader the tool's tests compare against. Values are
reported as pyshp reads them, normalised only where the two readers speak of
the same thing differently: dates become YYYYMMDD integers, logicals the
letters T/F/? , text is decoded the way a careful reader would (valid UTF-8
as is, else the .cpg's code page when Python knows it, else Latin-1), and
values pyshp reports as missing are null.
"""
import codecs
import datetime
import json
import math
import os
import sys

import shapefile


def decoder_for(base):
    for ext in (".cpg", ".CPG"):
        try:
            with open(base + ext, "rb") as f:
                name = f.read(256).decode("latin-1").strip()
        except OSError:
            continue
        candidates = [name]
        if name.isdigit():
            candidates = ["cp" + name]
        elif name.upper().startswith("ANSI "):
            candidates = ["cp" + name[5:].strip()]
        for c in candidates:
            try:
                codecs.lookup(c)
                return c
            except LookupError:
                pass
    return "latin-1"


def text(value, codec):
    raw = value.encode("latin-1")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        pass
    try:
        return raw.decode(codec)
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def number(v):
    if v is None:
        return None
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v


def value(v, codec):
    if isinstance(v, bool):
        return "T" if v else "F"
    if isinstance(v, datetime.date):
        return v.year * 10000 + v.month * 100 + v.day
    if isinstance(v, str):
        return text(v, codec)
    return number(v)


def main():
    path = sys.argv[1]
    base = os.path.splitext(path)[0] if path.lower().endswith((".shp", ".dbf", ".shx")) else path
    codec = decoder_for(base)
    r = shapefile.Reader(base, encoding="latin-1")
    fields = [[text(f[0], codec), f[1], f[2], f[3]] for f in r.fields[1:]]
    logical = [f[1] == "L" for f in fields]
    shapes = []
    for s in r.shapes():
        pts = [list(p[:2]) for p in s.points]
        shapes.append({
            "shapeType": s.shapeType,
            "points": pts,
            "z": [number(z) for z in s.z] if hasattr(s, "z") else None,
            "m": [number(m) for m in s.m] if hasattr(s, "m") else None,
            "parts": list(s.parts),
            "partTypes": list(s.partTypes) if hasattr(s, "partTypes") else None,
            "bbox": list(s.bbox) if hasattr(s, "bbox") else None,
        })
    records = []
    for rec in r.records():
        row = []
        for i, v in enumerate(list(rec)):
            if logical[i] and v is None:
                row.append("?")
            else:
                row.append(value(v, codec))
        records.append(row)
    json.dump({"shapeType": r.shapeType, "numShapes": len(r), "numRecords": r.numRecords,
               "fields": fields, "shapes": shapes, "records": records}, sys.stdout)


if __name__ == "__main__":
    main()
