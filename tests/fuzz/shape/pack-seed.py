#!/usr/bin/python3
"""pack-seed.py OUT BASE [--threaded]: packs BASE.shp/.shx/.dbf into one
fuzz_shape_read input (flags byte, .shx and .dbf lengths, .shx, .dbf, .shp)."""
import struct
import sys


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


out, base = sys.argv[1], sys.argv[2]
flags = 1 if "--threaded" in sys.argv[3:] else 0
shp, shx, dbf = read(base + ".shp"), read(base + ".shx"), read(base + ".dbf")
with open(out, "wb") as f:
    f.write(struct.pack("<BII", flags, len(shx), len(dbf)) + shx + dbf + shp)
