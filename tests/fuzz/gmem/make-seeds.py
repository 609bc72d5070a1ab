#!/usr/bin/env python3
"""Writes the seed corpus: valid slots of every kind the writer makes, and a
few with the statuses a failed write leaves. Run from this directory."""
import struct

HEADER = 624


def slot(write_status=0, type_code=0, value=b"", dims=(), count=0, elt=0, data=b"",
         capacity=None, attributes=0, lock=b""):
    h = bytearray(HEADER)
    struct.pack_into("<qHB", h, 0, write_status, 0x1CAB, attributes)
    h[16:16 + len(lock)] = lock
    struct.pack_into("<q", h, 56, type_code)
    h[64:64 + len(value)] = value
    struct.pack_into("<qqqq", h, 80, len(dims), count, elt, len(data) if dims else 0)
    for i, d in enumerate(dims):
        struct.pack_into("<q", h, 112 + 8 * i, d)
    cap = capacity if capacity is not None else len(data)
    body = data + bytes(cap - len(data))
    return bytes(h) + body + bytes(16)


def strings(texts):
    entries, chars = b"", b""
    base = 16 * len(texts)
    for i, t in enumerate(texts):
        entries += struct.pack("<ihhq", len(t), 0, 0, base + len(chars) - 16 * i)
        chars += t + b"\0"
    return entries + chars


seeds = {
    "long_scalar": slot(type_code=3, value=struct.pack("<i", 7)),
    "dcomplex_scalar": slot(type_code=9, value=struct.pack("<dd", 1.5, -2)),
    "float_3x4": slot(type_code=4, dims=(3, 4), count=12, elt=4,
                      data=struct.pack("<12f", *range(12))),
    "string_scalar": slot(type_code=7, value=struct.pack("<q", 5), data=b"hello\0"),
    "string_array": slot(type_code=7, dims=(2,), count=2, elt=16, data=strings([b"ab", b""])),
    "string_array_2x2": slot(type_code=7, dims=(2, 2), count=4, elt=16,
                             data=strings([b"one", b"", b"three", b"x"]), capacity=80),
    "too_big": slot(write_status=-4, value=struct.pack("<Q", 24), capacity=8),
    "unsupported": slot(write_status=-2, type_code=8),
    "undefined_locked": slot(attributes=3, lock=b"GMEMLOCK_4242"),
    "in_progress": slot(write_status=-1, type_code=5),
}
for name, blob in seeds.items():
    with open(f"corpus/{name}", "wb") as f:
        f.write(blob)
